#pragma once
// Start at login on a freedesktop session: an XDG autostart entry that runs the program with
// its login arguments.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pavrin/result.h"

namespace pavrin::shell::gtk {

class StartAtLogin {
 public:
  // `entry` is the entry file (…/autostart/<identifier>.desktop).
  StartAtLogin(std::filesystem::path entry, std::string name, std::filesystem::path program,
               std::vector<std::string> args);

  Status enable() const;
  Status disable() const;
  [[nodiscard]] bool enabled() const;

  // The entry's text; fails for a program path or argument an entry cannot carry.
  [[nodiscard]] Result<std::string> entry_text() const;

 private:
  std::filesystem::path entry_;
  std::string name_;
  std::filesystem::path program_;
  std::vector<std::string> args_;
};

// One argument of an Exec line, quoted where the entry format needs it, then escaped as an
// entry string value. Fails on control characters, which an Exec line cannot hold.
[[nodiscard]] Result<std::string> exec_argument(std::string_view arg);

}  // namespace pavrin::shell::gtk
