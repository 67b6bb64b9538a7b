#pragma once
// The user's settings and their file "settings.json".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pavrin/app_routes.h"
#include "pavrin/result.h"
#include "pavrin/strict_json.h"

namespace pavrin {

struct ProxySetting {
  bool enabled = false;
  std::string host;
  std::uint16_t port = 0;
  bool authenticated = false;
  bool operator==(const ProxySetting&) const = default;
};

struct Service {
  std::string name;
  ProxySetting web;
  ProxySetting secure;
  ProxySetting socks;
  bool pac_enabled = false;
  std::string pac_url;
  bool discovery = false;
  std::vector<std::string> bypass;
  bool operator==(const Service&) const = default;
};

struct ProxyBackup {
  std::uint32_t enable = 0;
  std::optional<std::string> server;
  std::vector<Service> services;
  bool operator==(const ProxyBackup&) const = default;
};

struct Settings {
  std::string lang;
  std::string mode = "proxy";
  bool kill_switch = false;
  bool auto_connect = false;
  bool autostart = false;
  bool close_to_tray = true;
  bool auto_failover = true;
  bool notifications = true;
  bool discord_rpc = true;
  std::vector<std::string> route_proxy;
  std::vector<std::string> route_direct;
  Json app_routes = default_app_routes();  // any JSON value; users pass it through
                                           // sanitize_app_routes
  std::int64_t expiry_notice_day = 0;
  std::vector<std::string> favorites;
  std::optional<std::string> last_server;
  std::uint16_t socks_port = 17808;
  std::uint16_t http_port = 17809;
  std::optional<ProxyBackup> proxy_backup;
  bool operator==(const Settings&) const = default;
};

[[nodiscard]] Settings default_settings();
[[nodiscard]] Settings copy_settings(const Settings& s);
// The mode or a routing list differs: a connection made under `old` needs making again.
[[nodiscard]] bool routing_differs(const Settings& old, const Settings& next);

// Text reader: byte-order mark, one JSON value, duplicate keys rejected.
[[nodiscard]] Result<Settings> settings_from_text(std::string_view text);
// Value reader ("set_settings").
[[nodiscard]] Result<Settings> settings_from_json(const Json& value);
// A field of the stored file that could not be read, and the reader's reason.
struct SettingsReset {
  std::string field;
  std::string reason;
  bool operator==(const SettingsReset&) const = default;
};

// The stored text read field by field: a value that cannot be read keeps its default alone.
struct SettingsRead {
  Settings settings;
  std::vector<SettingsReset> reset;
  // The reason when the text is no settings record at all (every field is its default).
  std::optional<std::string> unreadable;
};
[[nodiscard]] SettingsRead read_settings_leniently(std::string_view text);

// What the start made of "settings.json".
struct SettingsFile {
  Settings settings;
  // One line naming what was reset and why; none when the file read whole or is missing.
  std::optional<std::string> notice;
};

// A file that is no settings record at all is copied beside it first, and one that cannot be
// opened (a file this user may not read, a folder, a pipe) is moved aside, so that the next
// save cannot take the user's only copy (store/settings_aside.h names the copies).
inline constexpr std::string_view kUnreadableSettingsName = "settings.json.unreadable";

// "settings.json" in the data directory, opened without waiting: unreadable values fall back
// one by one (an `app_routes` the sanitizer refuses too); a file that cannot be read at all
// gives the defaults and is kept aside.
[[nodiscard]] SettingsFile read_settings_file(const std::filesystem::path& data_dir);
// The same, settings only.
[[nodiscard]] Settings load_settings_file(const std::filesystem::path& data_dir);

// All eighteen keys (keys sorted when printed).
[[nodiscard]] Json settings_to_json(const Settings& s);
// The byte-exact pretty form of "settings.json" (no trailing line feed). Text that is not
// valid UTF-8 is written with U+FFFD in its place, so the file always reads back.
[[nodiscard]] std::string settings_file_text(const Settings& s);
// "settings.json" in the data directory.
[[nodiscard]] std::filesystem::path settings_file_path(const std::filesystem::path& data_dir);
// Writes "settings.json" atomically; the writer's error text on failure.
[[nodiscard]] Status write_settings_file(const std::filesystem::path& data_dir, const Settings& s);
// The same from its text (settings_file_text).
[[nodiscard]] Status write_settings_text(const std::filesystem::path& data_dir,
                                         std::string_view text);
// The same with failures dropped: only a change the user made reports one.
void save_settings_file(const std::filesystem::path& data_dir, const Settings& s);

[[nodiscard]] Result<ProxyBackup> proxy_backup_from_json(const Json& value);
[[nodiscard]] Json proxy_backup_to_json(const ProxyBackup& b);

}  // namespace pavrin
