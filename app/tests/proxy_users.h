#pragma once
// The kinds of user whose proxy settings the system-proxy tables give back, and what of a
// service the user would notice.

#include <iterator>

#include <nlohmann/json.hpp>

#include "fake_mac.h"
#include "store/settings.h"

namespace pavrin::testing {

struct ProxyUser {
  const char* name;
  nlohmann::ordered_json services;
};

inline const ProxyUser kProxyUsers[] = {
    {"no proxy", nlohmann::ordered_json::array({active_service("Wi-Fi")})},
    {"corporate web and secure web proxy",
     nlohmann::ordered_json::array({active_service(
         "Wi-Fi", {{"web", proxy_entry(true, "proxy.corp", 8080)},
                   {"secure", proxy_entry(true, "proxy.corp", 8443)},
                   {"autoproxy", {{"url", "http://wpad.corp/old.pac"}, {"enabled", false}}},
                   {"bypass", {"*.corp", "intranet"}}})})},
    {"automatic configuration with discovery",
     nlohmann::ordered_json::array({active_service(
         "Wi-Fi", {{"autoproxy", {{"url", "http://wpad.corp/proxy.pac"}, {"enabled", true}}},
                   {"discovery", true},
                   {"bypass", {"*.corp"}}})})},
    // The first service has nothing set, so a recovery that dies after giving it back leaves
    // a user's "no proxy" first and the dead local proxy after it.
    {"two active services",
     nlohmann::ordered_json::array(
         {active_service("Wi-Fi"),
          nlohmann::ordered_json{{"name", "Bluetooth PAN"}, {"disabled", true}},
          active_service("USB 10/100/1000 LAN", {{"web", proxy_entry(true, "proxy.lan", 3128)},
                                                 {"secure", proxy_entry(false, "proxy.lan", 3129)},
                                                 {"socks", proxy_entry(true, "socks.lan", 1080)},
                                                 {"discovery", true},
                                                 {"bypass", {"*.lan"}}})})},
};
inline constexpr std::size_t kProxyUserCount = std::size(kProxyUsers);

// What a service holds that the user would notice. networksetup cannot clear a host, so an
// entry that the user never gave a host keeps whatever host it got while it is off.
inline Service effective(Service now, const Service& original) {
  for (ProxySetting Service::*entry : {&Service::web, &Service::secure, &Service::socks}) {
    ProxySetting& e = now.*entry;
    const ProxySetting& o = original.*entry;
    if ((o.host.empty() || o.port == 0) && !o.enabled && !e.enabled) {
      e.host = o.host;
      e.port = o.port;
    }
  }
  return now;
}

}  // namespace pavrin::testing
