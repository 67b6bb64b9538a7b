#pragma once
// The stand-in Mac's network services: what System Settings > Network holds, in the order
// networksetup lists it. Kept as "services.json" in the stand-in's state folder:
//
//   {"services": [{"name": "Wi-Fi", "hardware": "Wi-Fi", "address": "3c:a6:f6:12:8e:4b",
//                  "ip": "192.168.1.23", "router": "192.168.1.1",
//                  "web": {"enabled": true, "server": "proxy.corp", "port": 8080},
//                  "autoproxy": {"url": "http://wpad/proxy.pac", "enabled": false},
//                  "discovery": true, "bypass": ["*.corp"]}, ...]}
//
// Every member but "name" may be left out. "disabled": true lists the service with "*".
// "configuration" is "DHCP" (default) or "Manual"; without "ip" the service has no IPv4
// address. A proxy's "port" is a number, or a text printed as it stands.

#include <optional>
#include <string>
#include <vector>

namespace standin {

struct ProxyEntry {
  bool enabled = false;
  std::string server;
  std::string port = "0";
  bool authenticated = false;
};

struct NetworkService {
  std::string name;
  bool disabled = false;
  std::string hardware;  // the hardware port: "Wi-Fi" prints "Wi-Fi ID:", others an address
  std::string address;   // the Ethernet address
  std::string configuration = "DHCP";
  std::string ip;
  std::string subnet = "255.255.255.0";
  std::string router;
  ProxyEntry web;
  ProxyEntry secure;
  ProxyEntry socks;
  std::string autoproxy_url;  // empty: none set, printed "(null)"
  bool autoproxy_enabled = false;
  bool discovery = false;
  std::vector<std::string> bypass;
};

// A MacBook on Wi-Fi: "Wi-Fi" with an address, "Thunderbolt Bridge" without.
[[nodiscard]] std::vector<NetworkService> default_services();

// Fails with a message when the text is not a services document.
[[nodiscard]] bool services_from_json(const std::string& text, std::vector<NetworkService>& out,
                                      std::string& error);
[[nodiscard]] std::string services_to_json(const std::vector<NetworkService>& services);

}  // namespace standin
