#include "config_shape.h"

#include <set>
#include <utility>

namespace standin {
namespace {

using nlohmann::json;

// The first problem found, with the path of the member it concerns.
class ShapeCheck {
 public:
  std::optional<std::string> error;

  bool fail(const std::string& path, const std::string& what) {
    if (!error) error = path + ": " + what;
    return false;
  }

  const json* member(const json& object, const std::string& path, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) {
      fail(path, std::string("missing field ") + key);
      return nullptr;
    }
    return &*it;
  }

  bool string_at(const json& object, const std::string& path, const char* key,
                 std::string* out = nullptr) {
    const json* v = member(object, path, key);
    if (!v) return false;
    if (!v->is_string()) return fail(path + "." + key, "expected a string");
    if (out) *out = v->get<std::string>();
    return true;
  }

  bool array_at(const json& object, const std::string& path, const char* key) {
    const json* v = member(object, path, key);
    if (!v) return false;
    if (!v->is_array()) return fail(path + "." + key, "expected an array");
    return true;
  }

  bool strings(const json& list, const std::string& path) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!list[i].is_string())
        return fail(path + "[" + std::to_string(i) + "]", "expected a string");
    }
    return true;
  }
};

bool check_outbounds(ShapeCheck& c, const json& doc, std::set<std::string>& tags) {
  if (!c.array_at(doc, "config", "outbounds")) return false;
  const json& list = doc["outbounds"];
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string path = "outbounds[" + std::to_string(i) + "]";
    const json& o = list[i];
    if (!o.is_object()) return c.fail(path, "expected an object");
    std::string type;
    std::string tag;
    if (!c.string_at(o, path, "type", &type) || !c.string_at(o, path, "tag", &tag)) return false;
    if (!tags.insert(tag).second) return c.fail(path + ".tag", "duplicate outbound tag " + tag);
    if (type == "socks") {
      if (!c.string_at(o, path, "server")) return false;
      const json* port = c.member(o, path, "server_port");
      if (!port) return false;
      if (!port->is_number_unsigned() || port->get<std::uint64_t>() == 0 ||
          port->get<std::uint64_t>() > 65535) {
        return c.fail(path + ".server_port", "expected a port number");
      }
      if (o.contains("version") && !o["version"].is_string()) {
        return c.fail(path + ".version", "expected a string");
      }
    } else if (type == "direct") {
      if (o.contains("bind_interface") && !o["bind_interface"].is_string()) {
        return c.fail(path + ".bind_interface", "expected a string");
      }
    } else {
      return c.fail(path + ".type", "unknown outbound type " + type);
    }
  }
  return true;
}

bool check_inbounds(ShapeCheck& c, const json& doc) {
  if (!c.array_at(doc, "config", "inbounds")) return false;
  const json& list = doc["inbounds"];
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string path = "inbounds[" + std::to_string(i) + "]";
    const json& in = list[i];
    if (!in.is_object()) return c.fail(path, "expected an object");
    std::string type;
    if (!c.string_at(in, path, "type", &type) || !c.string_at(in, path, "tag")) return false;
    if (type != "tun") return c.fail(path + ".type", "unknown inbound type " + type);
    if (!c.string_at(in, path, "interface_name")) return false;
    if (!c.array_at(in, path, "address") || !c.strings(in["address"], path + ".address")) {
      return false;
    }
    if (in.contains("mtu") && !in["mtu"].is_number_unsigned()) {
      return c.fail(path + ".mtu", "expected an integer");
    }
    for (const char* flag : {"auto_route", "strict_route"}) {
      if (in.contains(flag) && !in[flag].is_boolean()) {
        return c.fail(path + "." + flag, "expected a boolean");
      }
    }
  }
  return true;
}

bool check_dns(ShapeCheck& c, const json& doc, const std::set<std::string>& outbounds) {
  const json* dns = c.member(doc, "config", "dns");
  if (!dns) return false;
  if (!dns->is_object()) return c.fail("dns", "expected an object");
  if (!c.array_at(*dns, "dns", "servers")) return false;
  std::set<std::string> servers;
  const json& list = (*dns)["servers"];
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string path = "dns.servers[" + std::to_string(i) + "]";
    const json& s = list[i];
    if (!s.is_object()) return c.fail(path, "expected an object");
    std::string tag;
    std::string detour;
    if (!c.string_at(s, path, "tag", &tag) || !c.string_at(s, path, "type") ||
        !c.string_at(s, path, "server")) {
      return false;
    }
    servers.insert(tag);
    if (s.contains("detour")) {
      if (!c.string_at(s, path, "detour", &detour)) return false;
      if (!outbounds.count(detour))
        return c.fail(path + ".detour", "outbound not found: " + detour);
    }
  }
  if (dns->contains("rules")) {
    if (!(*dns)["rules"].is_array()) return c.fail("dns.rules", "expected an array");
    const json& rules = (*dns)["rules"];
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const std::string path = "dns.rules[" + std::to_string(i) + "]";
      std::string server;
      if (!rules[i].is_object()) return c.fail(path, "expected an object");
      if (!c.string_at(rules[i], path, "server", &server)) return false;
      if (!servers.count(server))
        return c.fail(path + ".server", "dns server not found: " + server);
    }
  }
  if (dns->contains("final")) {
    std::string final_server;
    if (!c.string_at(*dns, "dns", "final", &final_server)) return false;
    if (!servers.count(final_server)) {
      return c.fail("dns.final", "dns server not found: " + final_server);
    }
  }
  return true;
}

bool check_route(ShapeCheck& c, const json& doc, const std::set<std::string>& outbounds) {
  const json* route = c.member(doc, "config", "route");
  if (!route) return false;
  if (!route->is_object()) return c.fail("route", "expected an object");
  if (!c.array_at(*route, "route", "rules")) return false;
  const json& rules = (*route)["rules"];
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const std::string path = "route.rules[" + std::to_string(i) + "]";
    const json& r = rules[i];
    if (!r.is_object()) return c.fail(path, "expected an object");
    if (r.contains("outbound")) {
      std::string out;
      if (!c.string_at(r, path, "outbound", &out)) return false;
      if (!outbounds.count(out)) return c.fail(path + ".outbound", "outbound not found: " + out);
    } else if (r.contains("action")) {
      std::string action;
      if (!c.string_at(r, path, "action", &action)) return false;
      if (action != "sniff" && action != "hijack-dns" && action != "reject") {
        return c.fail(path + ".action", "unknown action " + action);
      }
    } else {
      return c.fail(path, "missing outbound or action");
    }
    for (const char* list : {"process_path", "process_path_regex", "domain"}) {
      if (r.contains(list) && (!r[list].is_array() || !c.strings(r[list], path + "." + list))) {
        return c.fail(path + "." + list, "expected an array of strings");
      }
    }
  }
  if (route->contains("final")) {
    std::string final_out;
    if (!c.string_at(*route, "route", "final", &final_out)) return false;
    if (!outbounds.count(final_out))
      return c.fail("route.final", "outbound not found: " + final_out);
  }
  return true;
}

}  // namespace

std::optional<std::string> config_shape_error(const json& document) {
  ShapeCheck c;
  if (!document.is_object()) {
    c.fail("config", "expected an object");
    return c.error;
  }
  for (const auto& [key, value] : document.items()) {
    static const std::set<std::string> known{"log",       "dns",   "inbounds",
                                             "outbounds", "route", "experimental"};
    if (!known.count(key)) {
      c.fail("config", "unknown field " + key);
      return c.error;
    }
  }
  std::set<std::string> outbounds;
  (void)(check_outbounds(c, document, outbounds) && check_inbounds(c, document) &&
         check_dns(c, document, outbounds) && check_route(c, document, outbounds));
  return c.error;
}

}  // namespace standin
