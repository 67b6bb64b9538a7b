#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "pavrin/os_error.h"
#include "pavrin/rename_no_replace.h"

namespace pavrin {

Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return unexpected(os_error_text(errno));
  }
  return {};
}

}  // namespace pavrin
