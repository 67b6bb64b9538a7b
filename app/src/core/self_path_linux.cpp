#include <system_error>

#include "core/self_path.h"

namespace pavrin {

std::optional<std::filesystem::path> own_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

}  // namespace pavrin
