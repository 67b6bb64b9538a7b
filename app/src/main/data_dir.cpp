#include "main/data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace pavrin {
namespace {

Result<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return unexpected("the home folder could not be resolved");
}

}  // namespace

Result<std::filesystem::path> resolve_data_dir(std::string_view identifier) {
  auto home = home_dir();
  if (!home) return unexpected(home.error());
  return *home / "Library" / "Application Support" / std::filesystem::path(identifier);
}

}  // namespace pavrin
