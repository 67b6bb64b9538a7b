#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "swap_paths.h"

namespace pavrin::shell {

int swap_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return 0;
  return errno;
}

bool swap_unsupported(int error_number) {
  // Old kernels and some file systems do not know the flag.
  return error_number == EINVAL || error_number == ENOSYS;
}

}  // namespace pavrin::shell
