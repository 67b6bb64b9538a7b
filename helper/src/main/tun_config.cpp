#include "tun_config.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "pavrin/app_routes.h"

namespace pavrin::helper {
namespace {

constexpr std::size_t kMaxDomainBytes = 253;
// The public DNS-over-HTTPS resolver both DNS servers use; it is reached by address so
// that resolving it needs no DNS.
constexpr const char* kDohResolver = "1.1.1.1";

bool is_domain_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-';
}

bool is_domain(const std::string& name) {
  if (name.empty() || name.size() > kMaxDomainBytes) return false;
  for (char c : name) {
    if (!is_domain_char(c)) return false;
  }
  return true;
}

std::optional<std::uint64_t> socks_port_of(const Json& v) {
  // Only JSON integers: floats such as 17808.0 and negative numbers are refused.
  std::uint64_t port = 0;
  if (v.is_number_unsigned()) {
    port = v.get<Json::number_unsigned_t>();
  } else if (v.is_number_integer() && v.get<Json::number_integer_t>() >= 0) {
    port = static_cast<std::uint64_t>(v.get<Json::number_integer_t>());
  } else {
    return std::nullopt;
  }
  if (port < 1024 || port > 65535) return std::nullopt;
  return port;
}

Json string_array(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

Json base_document(std::uint64_t socks_port, const std::string& interface,
                   const std::vector<std::string>& direct_domains,
                   const std::vector<std::string>& direct_apps) {
  Json dns_rules = Json::array();
  if (!direct_domains.empty()) {
    dns_rules.push_back({{"domain", string_array(direct_domains)}, {"server", "direct"}});
  }
  Json dns = {
      {"final", "remote"},
      {"rules", std::move(dns_rules)},
      {"servers",
       Json::array({
           {{"detour", "proxy"}, {"server", kDohResolver}, {"tag", "remote"}, {"type", "https"}},
           {{"detour", "direct"}, {"server", kDohResolver}, {"tag", "direct"}, {"type", "https"}},
       })},
      {"strategy", "ipv4_only"},
  };
  Json inbound = {
      {"address", Json::array({"172.29.231.1/30", "fdfe:dcba:9876::1/126"})},
      {"auto_route", true},
      {"dns_mode", "hijack"},
      {"interface_name", "utun98"},
      {"mtu", 1400},
      {"stack", "mixed"},
      {"strict_route", true},
      {"tag", "tun-in"},
      {"type", "tun"},
  };
  Json outbounds = Json::array({
      {{"server", "127.0.0.1"},
       {"server_port", socks_port},
       {"tag", "proxy"},
       {"type", "socks"},
       {"version", "5"}},
      {{"bind_interface", interface}, {"tag", "direct"}, {"type", "direct"}},
  });
  Json rules = Json::array({
      {{"action", "sniff"}},
      {{"action", "hijack-dns"}, {"protocol", "dns"}},
      {{"outbound", "direct"}, {"process_path", string_array(direct_apps)}},
      {{"ip_is_private", true}, {"outbound", "direct"}},
  });
  Json route = {
      {"default_domain_resolver", "direct"},
      {"default_interface", interface},
      {"final", "proxy"},
      {"rules", std::move(rules)},
  };
  return {
      {"dns", std::move(dns)},      {"inbounds", Json::array({std::move(inbound)})},
      {"log", {{"level", "warn"}}}, {"outbounds", std::move(outbounds)},
      {"route", std::move(route)},
  };
}

}  // namespace

bool check_list_item(const Json& item) {
  if (!item.is_string()) return false;
  const auto& s = item.get_ref<const std::string&>();
  if (s.size() > kMaxListItemBytes) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < s.size()) {
      auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

Result<std::vector<std::string>> read_string_list(const Json& request, std::string_view name,
                                                  std::size_t max_count) {
  const std::string invalid = "invalid " + std::string(name);
  if (!request.is_object()) return unexpected(invalid);
  auto it = request.find(std::string(name));
  if (it == request.end() || !it->is_array()) return unexpected(invalid);
  if (it->size() > max_count) return unexpected("too many " + std::string(name));
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const auto& item : *it) {
    if (!check_list_item(item)) return unexpected(invalid);
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string regex_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
      case '.':
      case '+':
      case '*':
      case '?':
      case '(':
      case ')':
      case '|':
      case '[':
      case ']':
      case '{':
      case '}':
      case '^':
      case '$':
        out += '\\';
        break;
      default:
        break;
    }
    out += c;
  }
  return out;
}

void add_app_route_rules(Json& document, const Json& app_routes) {
  if (!app_routes.value("enabled", false)) return;
  const bool only = app_routes.value("mode", std::string()) == "only";
  Json patterns = Json::array();
  for (const auto& entry : app_routes.value("entries", Json::array())) {
    std::string escaped = regex_escape(entry.value("value", std::string()));
    if (entry.value("kind", std::string()) == "path") {
      patterns.push_back("(?i)^" + escaped + "$");
    } else {
      patterns.push_back("(?i)[\\\\/]" + escaped + "$");
    }
  }
  if (!patterns.empty()) {
    Json rule = {{"outbound", only ? "proxy" : "direct"}, {"process_path_regex", patterns}};
    auto& rules = document["route"]["rules"];
    rules.insert(rules.begin() + 3, std::move(rule));
  }
  if (only) {
    document["route"]["final"] = "direct";
    document["dns"]["final"] = "direct";
  }
}

Result<Json> build_tun_config(const Json& request, const std::string& interface) {
  std::optional<std::uint64_t> port;
  if (request.is_object()) {
    auto it = request.find("socks_port");
    if (it != request.end()) port = socks_port_of(*it);
  }
  if (!port) return unexpected("invalid socks_port");

  auto domains = read_string_list(request, "direct_domains", kMaxDirectDomains);
  if (!domains) return unexpected(domains.error());
  for (const auto& d : *domains) {
    if (!is_domain(d)) return unexpected("invalid domain");
  }

  auto apps = read_string_list(request, "direct_apps", kMaxDirectApps);
  if (!apps) return unexpected(apps.error());
  for (const auto& a : *apps) {
    if (a.empty() || a.front() != '/') return unexpected("invalid application path");
  }

  Json routes = default_app_routes();
  auto it = request.find("app_routes");
  if (it != request.end()) {
    auto sanitized = sanitize_app_routes(*it);
    if (!sanitized) return unexpected(sanitized.error());
    routes = std::move(*sanitized);
  }

  Json document = base_document(*port, interface, *domains, *apps);
  add_app_route_rules(document, routes);
  return document;
}

}  // namespace pavrin::helper
