#include <unistd.h>

#include <cerrno>

#include "pavrin/full_sync.h"
#include "pavrin/os_error.h"

namespace pavrin {

Status full_sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return unexpected(os_error_text(errno));
  }
  return {};
}

}  // namespace pavrin
