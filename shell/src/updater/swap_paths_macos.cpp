#include <stdio.h>

#include <cerrno>

#include "swap_paths.h"

namespace pavrin::shell {

int swap_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0) return 0;
  return errno;
}

bool swap_unsupported(int error_number) {
  return error_number == EINVAL || error_number == ENOTSUP;
}

}  // namespace pavrin::shell
