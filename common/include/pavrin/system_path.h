#pragma once
// Where the macOS programs and system files live. Every macOS path goes through a
// SystemRoot: on a Mac the root is "/" and paths stay as they are; on this build the root is
// the stand-in tree, fixed when the program is built.

#include <filesystem>
#include <string_view>

namespace pavrin {

class SystemRoot {
 public:
  explicit SystemRoot(std::filesystem::path root);

  // The root fixed at build time. The privileged helper uses only this one.
  [[nodiscard]] static SystemRoot built_in();
  // PAVRIN_SYSTEM_ROOT when it is set and not empty, else the built-in root. Only the
  // desktop application opts into this, so that tests can give it a tree of their own.
  [[nodiscard]] static SystemRoot from_environment();

  // "/usr/sbin/ioreg" -> "<root>/usr/sbin/ioreg".
  [[nodiscard]] std::filesystem::path system_path(std::string_view macos_path) const;

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace pavrin
