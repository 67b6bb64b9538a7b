/*
 * Opens a file of the data folder for reading without blocking and then checks, on the open
 * descriptor, that it is a regular file. A FIFO, device, socket or folder becomes an error text
 * instead of a wait. read_file then reads the whole file through that same check.
 */
#include "store/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pavrin/fd_io.h"
#include "pavrin/os_error.h"

namespace pavrin {
namespace {

const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of another kind";
}

}  // namespace

Result<UniqueFd> open_stored_file(const std::filesystem::path& path) {
  // Non-blocking open, so that a pipe in the file's place cannot hold the caller.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(os_error_text(errno));
  // A folder is reported with the system's own "is a directory" text. Other special kinds get the
  // "not a regular file (...)" wording.
  if (S_ISDIR(st.st_mode)) return unexpected(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return unexpected(std::string("not a regular file (") + kind_of(st.st_mode) + ")");
  }
  return fd;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  auto fd = open_stored_file(path);
  if (!fd) return unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return unexpected(os_error_text(errno));
  std::string out;
  // The size from fstat only sets the reserved capacity; the content comes from read_all.
  out.reserve(static_cast<std::size_t>(st.st_size));
  if (auto s = read_all(fd->get(), out); !s) return unexpected(s.error());
  return out;
}

}  // namespace pavrin
