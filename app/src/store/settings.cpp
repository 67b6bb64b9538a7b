/*
 * Reads JSON into Settings and its nested ProxyBackup, Service and ProxySetting records through
 * RecordReader. Each record's field-name table gives every field an index, and take and read_field
 * use that index. Where carries the duplicate-key index and the path down to nested readers, so an
 * error names the place of the value. read_settings stops at the first bad field.
 * read_settings_leniently reads field by field, keeps the default for any field it cannot read,
 * and records why.
 */
#include "store/settings.h"

#include <array>
#include <string_view>
#include <utility>

#include "pavrin/record_reader.h"

namespace pavrin {
namespace {

// The order is the index used in read_field: moving a name sends its value into another member,
// and index 17 must stay proxy_backup for the default branch.
constexpr std::array<std::string_view, 18> kSettingsFields = {
    "lang",          "mode",          "kill_switch",       "auto_connect", "autostart",
    "close_to_tray", "auto_failover", "notifications",     "discord_rpc",  "route_proxy",
    "route_direct",  "app_routes",    "expiry_notice_day", "favorites",    "last_server",
    "socks_port",    "http_port",     "proxy_backup"};
constexpr std::array<std::string_view, 3> kProxyBackupFields = {"enable", "server", "services"};
constexpr std::array<std::string_view, 8> kServiceFields = {
    "name", "web", "secure", "socks", "pac_enabled", "pac_url", "discovery", "bypass"};
constexpr std::array<std::string_view, 4> kProxySettingFields = {"enabled", "host", "port",
                                                                 "authenticated"};

// The duplicate-key index of the text the value came from (none for a JSON value) and the
// place of the value inside it.
struct Where {
  const DuplicateKeys* duplicates = nullptr;
  std::string path;
};

// app_routes is taken as any JSON value; only the lenient reader checks it afterwards with
// sanitize_app_routes.
Result<Json> read_any(const Json& v) {
  return v;
}

Result<ProxySetting> read_proxy_setting(const Json& v, const Where& at) {
  auto rec =
      RecordReader::open(v, "struct ProxySetting", kProxySettingFields, at.duplicates, at.path);
  if (!rec) return unexpected(rec.error());
  ProxySetting p;
  const Status read =
      first_failure({rec->take(0, read_bool, p.enabled), rec->take(1, read_string, p.host),
                     rec->take(2, read_u16, p.port), rec->take(3, read_bool, p.authenticated)});
  if (!read) return unexpected(read.error());
  return p;
}

Result<Service> read_service(const Json& v, const Where& at) {
  auto rec = RecordReader::open(v, "struct Service", kServiceFields, at.duplicates, at.path);
  if (!rec) return unexpected(rec.error());
  // Makes one reader per member index, so an error inside web, secure or socks carries that
  // member's path. It captures rec and at by reference, which holds because the readers run inside
  // this call.
  auto setting_at = [&](std::size_t i) {
    return [&, i](const Json& j) {
      return read_proxy_setting(j, Where{at.duplicates, rec->member_path(i)});
    };
  };
  Service s;
  // Every take in the braced list runs, in order, before first_failure sees their statuses.
  const Status read = first_failure(
      {rec->take(0, read_string, s.name), rec->take(1, setting_at(1), s.web),
       rec->take(2, setting_at(2), s.secure), rec->take(3, setting_at(3), s.socks),
       rec->take(4, read_bool, s.pac_enabled), rec->take(5, read_string, s.pac_url),
       rec->take(6, read_bool, s.discovery), rec->take(7, read_string_list, s.bypass)});
  if (!read) return unexpected(read.error());
  return s;
}

Result<std::vector<Service>> read_services(const Json& v, const Where& at) {
  if (!v.is_array()) return unexpected(invalid_type(v, "a sequence"));
  std::vector<Service> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The index is appended to the services path, so the third service reads at path + "/2".
    auto s = read_service(v[i], Where{at.duplicates, at.path + "/" + std::to_string(i)});
    if (!s) return unexpected(s.error());
    out.push_back(std::move(s).value());
  }
  return out;
}

Result<ProxyBackup> read_proxy_backup(const Json& v, const Where& at) {
  auto rec =
      RecordReader::open(v, "struct ProxyBackup", kProxyBackupFields, at.duplicates, at.path);
  if (!rec) return unexpected(rec.error());
  ProxyBackup b;
  if (auto s = rec->take(0, read_u32, b.enable); !s) return unexpected(s.error());
  // Read through member(1) rather than take, since a missing server and a null one both mean no
  // server.
  auto server = read_optional_string(rec->member(1));  // may be missing or null
  if (!server) return unexpected(server.error());
  b.server = std::move(server).value();
  auto services = [&](const Json& j) {
    return read_services(j, Where{at.duplicates, rec->member_path(2)});
  };
  if (auto s = rec->take(2, services, b.services); !s) return unexpected(s.error());
  return b;
}

Result<std::optional<ProxyBackup>> read_optional_proxy_backup(const Json& v, const Where& at) {
  // A null proxy_backup is an empty optional, not an error.
  if (v.is_null()) return std::optional<ProxyBackup>{};
  auto b = read_proxy_backup(v, at);
  if (!b) return unexpected(b.error());
  return std::optional<ProxyBackup>{std::move(b).value()};
}

// Field i of the record into `s`; a field that is not given, or fails, keeps its value.
Status read_field(const RecordReader& rec, std::size_t i, const DuplicateKeys* duplicates,
                  Settings& s) {
  // Both loops pass only indices 0 to 17, so the default branch is reached for 17 alone.
  switch (i) {
    case 0:
      return rec.take_if_given(0, read_string, s.lang);
    case 1:
      return rec.take_if_given(1, read_string, s.mode);
    case 2:
      return rec.take_if_given(2, read_bool, s.kill_switch);
    case 3:
      return rec.take_if_given(3, read_bool, s.auto_connect);
    case 4:
      return rec.take_if_given(4, read_bool, s.autostart);
    case 5:
      return rec.take_if_given(5, read_bool, s.close_to_tray);
    case 6:
      return rec.take_if_given(6, read_bool, s.auto_failover);
    case 7:
      return rec.take_if_given(7, read_bool, s.notifications);
    case 8:
      return rec.take_if_given(8, read_bool, s.discord_rpc);
    case 9:
      return rec.take_if_given(9, read_string_list, s.route_proxy);
    case 10:
      return rec.take_if_given(10, read_string_list, s.route_direct);
    case 11:
      return rec.take_if_given(11, read_any, s.app_routes);
    case 12:
      return rec.take_if_given(12, read_i64, s.expiry_notice_day);
    case 13:
      return rec.take_if_given(13, read_string_list, s.favorites);
    case 14:
      return rec.take_if_given(14, read_nullable_string, s.last_server);
    case 15:
      return rec.take_if_given(15, read_u16, s.socks_port);
    case 16:
      return rec.take_if_given(16, read_u16, s.http_port);
    default: {
      auto backup = [&](const Json& j) {
        return read_optional_proxy_backup(j, Where{duplicates, rec.member_path(17)});
      };
      return rec.take_if_given(17, backup, s.proxy_backup);
    }
  }
}

Result<RecordReader> open_settings(const Json& v, const DuplicateKeys* duplicates) {
  // An empty path marks the root. complete_sequence false lets a sequence form end before all
  // eighteen fields.
  return RecordReader::open(v, "struct Settings", kSettingsFields, duplicates, {},
                            /*complete_sequence=*/false);
}

// Missing keys keep their defaults; a sequence may end early.
Result<Settings> read_settings(const Json& v, const DuplicateKeys* duplicates) {
  auto rec = open_settings(v, duplicates);
  if (!rec) return unexpected(rec.error());
  // Defaults go in first, so a field that is not given keeps its default value.
  Settings s = default_settings();
  for (std::size_t i = 0; i < kSettingsFields.size(); ++i) {
    if (Status read = read_field(*rec, i, duplicates, s); !read) return unexpected(read.error());
  }
  return s;
}

bool given_twice(const DuplicateKeys& duplicates, std::string_view field) {
  // Only keys repeated at the root entry ("") are found here; a repeat inside a nested record is
  // not.
  auto it = duplicates.at.find("");
  if (it == duplicates.at.end()) return false;
  for (const auto& key : it->second) {
    if (key == field) return true;
  }
  return false;
}

}  // namespace

SettingsRead read_settings_leniently(std::string_view text) {
  // Starts from the defaults, so each early return below still gives a full Settings.
  SettingsRead out{default_settings(), {}, {}};
  auto doc = parse_strict_json(skip_utf8_bom(text));
  if (!doc) {
    out.unreadable = doc.error();
    return out;
  }
  // Repeated keys are told per field below, not as a failure of the whole record.
  auto rec = open_settings(doc->value, nullptr);
  if (!rec) {
    out.unreadable = rec.error();
    return out;
  }
  for (std::size_t i = 0; i < kSettingsFields.size(); ++i) {
    const std::string_view field = kSettingsFields[i];
    // An absent field is left at its default and is not reported.
    if (!rec->member(i)) continue;
    // A repeated field is reset even when each of its values would read, since it is unclear which
    // one was meant.
    if (given_twice(doc->duplicates, field)) {
      out.reset.push_back({std::string(field), "duplicate field `" + std::string(field) + "`"});
      continue;
    }
    // A failed read leaves the field alone: it still holds its default.
    if (Status read = read_field(*rec, i, &doc->duplicates, out.settings); !read) {
      out.reset.push_back({std::string(field), read.error()});
    } else if (field == "app_routes") {
      // Kept, every later patch would be refused for it, whatever the patch changes.
      if (auto routes = sanitize_app_routes(out.settings.app_routes); !routes) {
        // A read app_routes that the sanitizer refuses is replaced by the default, and the reason
        // is recorded.
        out.settings.app_routes = default_app_routes();
        out.reset.push_back({std::string(field), routes.error()});
      }
    }
  }
  return out;
}

Settings default_settings() {
  return Settings{};
}

Settings copy_settings(const Settings& s) {
  return s;
}

// Only mode and the two routing lists count; ports, favorites and app_routes changes return false.
bool routing_differs(const Settings& old, const Settings& next) {
  return next.mode != old.mode || next.route_proxy != old.route_proxy ||
         next.route_direct != old.route_direct;
}

Result<Settings> settings_from_text(std::string_view text) {
  auto doc = parse_strict_json(skip_utf8_bom(text));
  if (!doc) return unexpected(doc.error());
  // Passing the duplicate index makes any repeated key fail the whole read.
  return read_settings(doc->value, &doc->duplicates);
}

Result<Settings> settings_from_json(const Json& value) {
  // A JSON value has no duplicate-key index, so nullptr is passed.
  return read_settings(value, nullptr);
}

Result<ProxyBackup> proxy_backup_from_json(const Json& value) {
  // An empty Where gives no duplicate index and a root path for error messages.
  return read_proxy_backup(value, Where{});
}

}  // namespace pavrin
