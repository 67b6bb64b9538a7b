#include "store/subscription.h"

#include <array>
#include <utility>

#include "pavrin/record_reader.h"
#include "pavrin/utf8.h"

namespace pavrin {
namespace {

// ---- the compact form ----

void put_json(std::string& out, const Json& v) {
  // nlohmann objects keep their keys sorted by byte; strings escape only the quote, the
  // backslash and control characters.
  out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The same escaping as put_json, without building a JSON value for every text.
void put_string(std::string& out, std::string_view s) {
  if (!is_valid_utf8(s)) {
    put_json(out, Json(s));  // invalid sequences are replaced as in JSON values
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0x0F];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void put_optional_string(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    put_string(out, *s);
  } else {
    out += "null";
  }
}

void put_server(std::string& out, const Server& s) {
  out += "{\"id\":";
  put_string(out, s.id);
  out += ",\"remark\":";
  put_string(out, s.remark);
  out += ",\"name\":";
  put_string(out, s.name);
  out += ",\"country\":";
  put_string(out, s.country);
  out += ",\"exit_country\":";
  put_optional_string(out, s.exit_country);
  out += ",\"lte\":";
  out += s.lte ? "true" : "false";
  out += ",\"protocol\":";
  put_string(out, s.protocol);
  out += ",\"outbound\":";
  put_json(out, s.outbound);
  out += '}';
}

void put_info(std::string& out, const SubInfo& i) {
  out += "{\"title\":";
  put_string(out, i.title);
  out += ",\"upload\":" + std::to_string(i.upload);
  out += ",\"download\":" + std::to_string(i.download);
  out += ",\"total\":" + std::to_string(i.total);
  out += ",\"expire\":";
  out += i.expire ? std::to_string(*i.expire) : "null";
  out += ",\"announce\":";
  put_optional_string(out, i.announce);
  out += ",\"support_url\":";
  put_optional_string(out, i.support_url);
  out += ",\"web_page_url\":";
  put_optional_string(out, i.web_page_url);
  out += ",\"update_interval_h\":" + std::to_string(i.update_interval_h);
  out += ",\"updated_at\":" + std::to_string(i.updated_at);
  out += '}';
}

// ---- the reader ----

constexpr std::array<std::string_view, 5> kSubscriptionFields = {"url", "info", "servers",
                                                                 "panel_rules", "dns"};
constexpr std::array<std::string_view, 10> kSubInfoFields = {
    "title",       "upload",       "download",          "total",     "expire", "announce",
    "support_url", "web_page_url", "update_interval_h", "updated_at"};
constexpr std::array<std::string_view, 8> kServerFields = {
    "id", "remark", "name", "country", "exit_country", "lte", "protocol", "outbound"};

// The parsed document belongs to subscription_from_text and each value is read once, so
// the large JSON values move out of it instead of being copied.
Json take_value(const Json& v) {
  return std::move(const_cast<Json&>(v));
}

Result<Json> take_any(const Json& v) {
  return take_value(v);
}

Result<std::vector<Json>> take_json_list(const Json& v) {
  if (!v.is_array()) return unexpected(invalid_type(v, "a sequence"));
  return std::move(const_cast<Json&>(v).get_ref<Json::array_t&>());
}

// The optional members: null is none.
Result<std::optional<std::int64_t>> read_nullable_i64(const Json& v) {
  if (v.is_null()) return std::optional<std::int64_t>{};
  auto n = read_i64(v);
  if (!n) return unexpected(n.error());
  return std::optional<std::int64_t>{*n};
}

Result<Server> read_server(const Json& v, const DuplicateKeys& dups, std::string path) {
  auto rec = RecordReader::open(v, "struct Server", kServerFields, &dups, std::move(path));
  if (!rec) return unexpected(rec.error());
  Server s;
  auto read = first_failure({
      rec->take(0, read_string, s.id),
      rec->take(1, read_string, s.remark),
      rec->take(2, read_string, s.name),
      rec->take(3, read_string, s.country),
      rec->take_if_given(4, read_nullable_string, s.exit_country),
      rec->take(5, read_bool, s.lte),
      rec->take(6, read_string, s.protocol),
      rec->take(7, take_any, s.outbound),
  });
  if (!read) return unexpected(read.error());
  return s;
}

Result<SubInfo> read_info(const Json& v, const DuplicateKeys& dups, std::string path) {
  auto rec = RecordReader::open(v, "struct SubInfo", kSubInfoFields, &dups, std::move(path));
  if (!rec) return unexpected(rec.error());
  SubInfo i;
  auto read = first_failure({
      rec->take(0, read_string, i.title),
      rec->take(1, read_u64, i.upload),
      rec->take(2, read_u64, i.download),
      rec->take(3, read_u64, i.total),
      rec->take_if_given(4, read_nullable_i64, i.expire),
      rec->take_if_given(5, read_nullable_string, i.announce),
      rec->take_if_given(6, read_nullable_string, i.support_url),
      rec->take_if_given(7, read_nullable_string, i.web_page_url),
      rec->take(8, read_u32, i.update_interval_h),
      rec->take(9, read_i64, i.updated_at),
  });
  if (!read) return unexpected(read.error());
  return i;
}

Result<std::vector<Server>> read_servers(const Json& v, const DuplicateKeys& dups,
                                         const std::string& path) {
  if (!v.is_array()) return unexpected(invalid_type(v, "a sequence"));
  std::vector<Server> servers;
  servers.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto s = read_server(v[i], dups, path + "/" + std::to_string(i));
    if (!s) return unexpected(s.error());
    servers.push_back(std::move(*s));
  }
  return servers;
}

}  // namespace

Subscription copy_subscription(const Subscription& s) {
  return s;
}

std::string subscription_to_compact_json(const Subscription& s) {
  std::string out;
  out.reserve(1024 + s.servers.size() * 1024);
  out += "{\"url\":";
  put_string(out, s.url);
  out += ",\"info\":";
  put_info(out, s.info);
  out += ",\"servers\":[";
  for (std::size_t i = 0; i < s.servers.size(); ++i) {
    if (i > 0) out += ',';
    put_server(out, s.servers[i]);
  }
  out += "],\"panel_rules\":[";
  for (std::size_t i = 0; i < s.panel_rules.size(); ++i) {
    if (i > 0) out += ',';
    put_json(out, s.panel_rules[i]);
  }
  out += "],\"dns\":";
  put_json(out, s.dns);
  out += '}';
  return out;
}

Result<Subscription> subscription_from_text(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc) return unexpected(doc.error());
  const DuplicateKeys& dups = doc->duplicates;
  auto rec = RecordReader::open(doc->value, "struct Subscription", kSubscriptionFields, &dups);
  if (!rec) return unexpected(rec.error());

  Subscription s;
  auto info = [&](const Json& v) { return read_info(v, dups, rec->member_path(1)); };
  auto servers = [&](const Json& v) { return read_servers(v, dups, rec->member_path(2)); };
  auto read = first_failure({
      rec->take(0, read_string, s.url),
      rec->take(1, info, s.info),
      rec->take(2, servers, s.servers),
      rec->take(3, take_json_list, s.panel_rules),
      rec->take_if_given(4, take_any, s.dns),
  });
  if (!read) return unexpected(read.error());
  return s;
}

}  // namespace pavrin
