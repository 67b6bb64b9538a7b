#include <mach-o/dyld.h>

#include <cstdint>
#include <string>
#include <system_error>

#include "core/self_path.h"

namespace pavrin {

std::optional<std::filesystem::path> own_executable_path() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
  buffer.resize(buffer.find('\0'));
  std::error_code ec;
  auto path = std::filesystem::canonical(buffer, ec);
  if (ec) return std::filesystem::path(buffer);
  return path;
}

}  // namespace pavrin
