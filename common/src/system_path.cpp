#include "pavrin/system_path.h"

#include <cstdlib>
#include <string>

namespace pavrin {

SystemRoot::SystemRoot(std::filesystem::path root) : root_(std::move(root)) {}

SystemRoot SystemRoot::built_in() {
  return SystemRoot(PAVRIN_BUILT_IN_SYSTEM_ROOT);
}

SystemRoot SystemRoot::from_environment() {
  const char* root = std::getenv("PAVRIN_SYSTEM_ROOT");
  if (root == nullptr || *root == '\0') return built_in();
  return SystemRoot(root);
}

std::filesystem::path SystemRoot::system_path(std::string_view macos_path) const {
  std::string joined = root_.string();
  while (!joined.empty() && joined.back() == '/') joined.pop_back();
  if (macos_path.empty() || macos_path.front() != '/') joined.push_back('/');
  joined.append(macos_path);
  return joined;
}

}  // namespace pavrin
