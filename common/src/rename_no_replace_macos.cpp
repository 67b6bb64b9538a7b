#include <stdio.h>

#include <cerrno>

#include "pavrin/os_error.h"
#include "pavrin/rename_no_replace.h"

namespace pavrin {

Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) != 0) {
    return unexpected(os_error_text(errno));
  }
  return {};
}

}  // namespace pavrin
