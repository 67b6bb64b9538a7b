#include "store/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pavrin/fd_io.h"
#include "pavrin/os_error.h"
#include "pavrin/unique_fd.h"

namespace pavrin {

Result<std::string> read_file(const std::filesystem::path& path) {
  // Non-blocking open, so that a pipe in the file's place cannot hold the caller.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return unexpected(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return unexpected(os_error_text(EINVAL));

  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  if (auto s = read_all(fd.get(), out); !s) return unexpected(s.error());
  return out;
}

}  // namespace pavrin
