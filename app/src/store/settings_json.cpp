// Writing the settings records: in field order for "settings.json", as a plain JSON value
// (keys sorted when printed) for everyone else.
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "store/atomic_file.h"
#include "store/read_file.h"
#include "store/settings.h"
#include "store/settings_aside.h"

namespace pavrin {
namespace {

using OrderedJson = nlohmann::ordered_json;

OrderedJson optional_text(const std::optional<std::string>& s) {
  return s ? OrderedJson(*s) : OrderedJson(nullptr);
}

OrderedJson proxy_setting_record(const ProxySetting& p) {
  return OrderedJson{{"enabled", p.enabled},
                     {"host", p.host},
                     {"port", p.port},
                     {"authenticated", p.authenticated}};
}

OrderedJson service_record(const Service& s) {
  return OrderedJson{{"name", s.name},
                     {"web", proxy_setting_record(s.web)},
                     {"secure", proxy_setting_record(s.secure)},
                     {"socks", proxy_setting_record(s.socks)},
                     {"pac_enabled", s.pac_enabled},
                     {"pac_url", s.pac_url},
                     {"discovery", s.discovery},
                     {"bypass", s.bypass}};
}

OrderedJson proxy_backup_record(const ProxyBackup& b) {
  OrderedJson services = OrderedJson::array();
  for (const auto& s : b.services) services.push_back(service_record(s));
  return OrderedJson{
      {"enable", b.enable}, {"server", optional_text(b.server)}, {"services", std::move(services)}};
}

OrderedJson settings_record(const Settings& s) {
  OrderedJson o = OrderedJson::object();
  o["lang"] = s.lang;
  o["mode"] = s.mode;
  o["kill_switch"] = s.kill_switch;
  o["auto_connect"] = s.auto_connect;
  o["autostart"] = s.autostart;
  o["close_to_tray"] = s.close_to_tray;
  o["auto_failover"] = s.auto_failover;
  o["notifications"] = s.notifications;
  o["discord_rpc"] = s.discord_rpc;
  o["route_proxy"] = s.route_proxy;
  o["route_direct"] = s.route_direct;
  o["app_routes"] = OrderedJson(s.app_routes);  // a sorted-key value: its keys stay sorted
  o["expiry_notice_day"] = s.expiry_notice_day;
  o["favorites"] = s.favorites;
  o["last_server"] = optional_text(s.last_server);
  o["socks_port"] = s.socks_port;
  o["http_port"] = s.http_port;
  o["proxy_backup"] = s.proxy_backup ? proxy_backup_record(*s.proxy_backup) : nullptr;
  return o;
}

}  // namespace

Json settings_to_json(const Settings& s) {
  return Json(settings_record(s));
}

Json proxy_backup_to_json(const ProxyBackup& b) {
  return Json(proxy_backup_record(b));
}

std::string settings_file_text(const Settings& s) {
  return settings_record(s).dump(2, ' ', /*ensure_ascii=*/false,
                                 OrderedJson::error_handler_t::replace);
}

std::filesystem::path settings_file_path(const std::filesystem::path& data_dir) {
  return data_dir / "settings.json";
}

Status write_settings_file(const std::filesystem::path& data_dir, const Settings& s) {
  return write_settings_text(data_dir, settings_file_text(s));
}

Status write_settings_text(const std::filesystem::path& data_dir, std::string_view text) {
  return write_file_atomic(settings_file_path(data_dir), text);
}

void save_settings_file(const std::filesystem::path& data_dir, const Settings& s) {
  (void)write_settings_file(data_dir, s);
}

SettingsFile read_settings_file(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = settings_file_path(data_dir);
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    return {default_settings(), std::nullopt};  // a first start
  }
  auto text = read_file(path);
  if (!text) {
    // Out of the way before any save: the save would replace what may hold the user's values
    // (a file this user may not read), or fail for good (a folder).
    auto moved = move_settings_aside(data_dir);
    const std::string where =
        moved ? "moved to " + *moved : "not moved aside (" + moved.error() + ")";
    return {default_settings(), "settings.json cannot be read (" + text.error() + "), " + where +
                                    ": every setting is its default"};
  }
  SettingsRead read = read_settings_leniently(*text);
  if (read.unreadable) {
    auto kept = copy_settings_aside(data_dir, *text);
    const std::string where = kept ? "kept as " + *kept : "no copy kept (" + kept.error() + ")";
    return {std::move(read.settings), "settings.json is unreadable (" + *read.unreadable + "), " +
                                          where + ": every setting is its default"};
  }
  if (read.reset.empty()) return {std::move(read.settings), std::nullopt};
  std::string notice = "settings.json: reset to the default:";
  for (std::size_t i = 0; i < read.reset.size(); ++i) {
    notice += (i == 0 ? " " : "; ") + read.reset[i].field + " (" + read.reset[i].reason + ")";
  }
  return {std::move(read.settings), std::move(notice)};
}

Settings load_settings_file(const std::filesystem::path& data_dir) {
  return read_settings_file(data_dir).settings;
}

}  // namespace pavrin
