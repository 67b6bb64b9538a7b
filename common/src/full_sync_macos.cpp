#include <fcntl.h>

#include <cerrno>

#include "pavrin/full_sync.h"
#include "pavrin/os_error.h"

namespace pavrin {

// fsync only reaches the drive's cache on macOS; F_FULLFSYNC asks the drive to flush it.
Status full_sync(int fd) {
  while (::fcntl(fd, F_FULLFSYNC) != 0) {
    if (errno != EINTR) return unexpected(os_error_text(errno));
  }
  return {};
}

}  // namespace pavrin
