#include "network_db.h"

#include <nlohmann/json.hpp>

namespace standin {
namespace {

using Json = nlohmann::ordered_json;

std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  return v.dump();
}

ProxyEntry entry_from(const Json& v) {
  ProxyEntry e;
  if (!v.is_object()) return e;
  e.enabled = v.value("enabled", false);
  e.server = v.value("server", "");
  if (v.contains("port")) e.port = text_of(v["port"]);
  e.authenticated = v.value("authenticated", false);
  return e;
}

Json entry_to(const ProxyEntry& e) {
  Json port = e.port;
  // Ports that networksetup itself stored are numbers; odd texts stay texts.
  if (!e.port.empty() && e.port.size() < 10 &&
      e.port.find_first_not_of("0123456789") == std::string::npos) {
    port = std::stoll(e.port);
  }
  return Json{{"enabled", e.enabled},
              {"server", e.server},
              {"port", port},
              {"authenticated", e.authenticated}};
}

}  // namespace

std::vector<NetworkService> default_services() {
  NetworkService wifi;
  wifi.name = "Wi-Fi";
  wifi.hardware = "Wi-Fi";
  wifi.address = "3c:a6:f6:12:8e:4b";
  wifi.ip = "192.168.1.23";
  wifi.router = "192.168.1.1";
  NetworkService bridge;
  bridge.name = "Thunderbolt Bridge";
  bridge.hardware = "Thunderbolt Bridge";
  bridge.address = "36:8f:42:7b:1c:00";
  return {wifi, bridge};
}

bool services_from_json(const std::string& text, std::vector<NetworkService>& out,
                        std::string& error) {
  const Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("services") ||
      !doc["services"].is_array()) {
    error = "services.json: expected {\"services\": [...]}";
    return false;
  }
  out.clear();
  for (const Json& s : doc["services"]) {
    if (!s.is_object() || !s.contains("name") || !s["name"].is_string()) {
      error = "services.json: every service needs a \"name\"";
      return false;
    }
    NetworkService n;
    n.name = s["name"].get<std::string>();
    n.disabled = s.value("disabled", false);
    n.hardware = s.value("hardware", n.name);
    n.address = s.value("address", "");
    n.configuration = s.value("configuration", "DHCP");
    n.ip = s.value("ip", "");
    n.subnet = s.value("subnet", n.subnet);
    n.router = s.value("router", "");
    n.web = entry_from(s.value("web", Json()));
    n.secure = entry_from(s.value("secure", Json()));
    n.socks = entry_from(s.value("socks", Json()));
    const Json autoproxy = s.value("autoproxy", Json::object());
    if (autoproxy.is_object()) {
      n.autoproxy_url = autoproxy.value("url", "");
      n.autoproxy_enabled = autoproxy.value("enabled", false);
    }
    n.discovery = s.value("discovery", false);
    if (s.contains("bypass") && s["bypass"].is_array()) {
      for (const Json& d : s["bypass"]) n.bypass.push_back(text_of(d));
    }
    out.push_back(std::move(n));
  }
  return true;
}

std::string services_to_json(const std::vector<NetworkService>& services) {
  Json list = Json::array();
  for (const NetworkService& n : services) {
    list.push_back(Json{{"name", n.name},
                        {"disabled", n.disabled},
                        {"hardware", n.hardware},
                        {"address", n.address},
                        {"configuration", n.configuration},
                        {"ip", n.ip},
                        {"subnet", n.subnet},
                        {"router", n.router},
                        {"web", entry_to(n.web)},
                        {"secure", entry_to(n.secure)},
                        {"socks", entry_to(n.socks)},
                        {"autoproxy", {{"url", n.autoproxy_url}, {"enabled", n.autoproxy_enabled}}},
                        {"discovery", n.discovery},
                        {"bypass", n.bypass}});
  }
  return Json{{"services", list}}.dump(2) + "\n";
}

}  // namespace standin
