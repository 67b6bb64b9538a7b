#pragma once
// The application's fixed configuration, compiled into the program: identity, bundle and
// updater settings, and which shell operations the page may call.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pavrin/result.h"

namespace pavrin::shell {

// Which of the shell's own operations ("window:minimize") a page may call. Application
// commands are not in here: they always pass.
struct Permissions {
  std::vector<std::string> windows;  // labels the list applies to
  bool local_pages_only = true;      // only pages served from the interface files
  std::set<std::string, std::less<>> operations;
  std::vector<std::string> opener_urls;  // patterns, '*' matching any run of characters

  [[nodiscard]] bool allows(std::string_view window, bool local_page,
                            std::string_view operation) const;
  [[nodiscard]] bool url_allowed(std::string_view url) const;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::vector<std::string> authors;
  std::vector<std::string> bundle_icons;
  std::string minimum_system_version;
  nlohmann::json updater;               // the updater's own settings object, read by the updater
  std::string content_security_policy;  // empty: none
  Permissions permissions;
};

[[nodiscard]] Result<AppConfig> parse_app_config(std::string_view json_text);

// '*' matches any run of characters (also none); every other character matches itself.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text) noexcept;

}  // namespace pavrin::shell
