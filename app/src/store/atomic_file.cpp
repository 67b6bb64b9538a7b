#include "store/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pavrin/fd_io.h"
#include "pavrin/full_sync.h"
#include "pavrin/os_error.h"
#include "pavrin/unique_fd.h"

namespace pavrin {
namespace {

// One lock per target path, so that two saves never share the temporary file. The table
// only grows by the few files the application stores.
std::mutex& lock_for(const std::filesystem::path& target) {
  static std::mutex table_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(target, ec);
  if (ec) key = target;
  std::lock_guard lock(table_mutex);
  auto& slot = table[key.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path tmp = target;
  tmp.replace_extension("tmp");

  std::lock_guard lock(lock_for(target));
  // Without blocking, and into a regular file only: a FIFO left at the temporary path must
  // not hold the save until someone reads it.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd) return unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return unexpected(os_error_text(EINVAL));
  Status stored = write_all(fd.get(), bytes);
  if (stored) stored = full_sync(fd.get());
  if (stored && fd.close() != 0) stored = unexpected(os_error_text(errno));
  if (!stored) {
    // A part-written copy is of no use, and on a full disk it holds the very space that ran
    // out, which the log and the other stored file need.
    fd.reset();
    (void)::unlink(tmp.c_str());
    return stored;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) return unexpected(os_error_text(errno));
  return {};
}

}  // namespace pavrin
