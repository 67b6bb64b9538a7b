#pragma once
// The proxy core's configuration documents: the main one of a connection and the one of a
// latency round, and the routing rules made from the user's own lists.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace pavrin {

using Json = nlohmann::json;

// The public resolver behind the default DNS member and the bootstrap DNS-over-HTTPS server.
inline constexpr std::array<std::string_view, 2> kPublicDnsResolvers = {"1.1.1.1", "1.0.0.1"};
inline constexpr std::string_view kPublicDnsOverHttps = "https://1.1.1.1/dns-query";
// Sites that always go direct: they refuse visitors from foreign addresses.
inline constexpr std::array<std::string_view, 2> kAlwaysDirectDomains = {"domain:gosuslugi.ru",
                                                                         "domain:nalog.gov.ru"};

// At most this many entries of each user list are looked at.
inline constexpr std::size_t kMaxUserRouteEntries = 500;

// The three local ports of a connection in one value: SOCKS in bits 0-15, HTTP in 16-31,
// metrics in 32-47.
[[nodiscard]] constexpr std::uint64_t pack_core_ports(std::uint16_t socks, std::uint16_t http,
                                                      std::uint16_t metrics) {
  return std::uint64_t{socks} | std::uint64_t{http} << 16 | std::uint64_t{metrics} << 32;
}

// Routing rules for one user list: a domain rule, then an address rule, each only when it
// has entries.
[[nodiscard]] std::vector<Json> user_route_rules(const std::vector<std::string>& entries,
                                                 std::string_view outbound_tag);

[[nodiscard]] Json build_core_config(const Json& server_outbound,
                                     const std::vector<Json>& panel_rules,
                                     const std::optional<Json>& dns, std::uint64_t ports,
                                     const std::vector<std::string>& route_proxy,
                                     const std::vector<std::string>& route_direct);

// One SOCKS inbound per server on the matching port; surplus servers or ports are left out.
[[nodiscard]] Json build_probe_config(const std::vector<std::pair<std::string, Json>>& servers,
                                      const std::vector<std::uint16_t>& ports);

}  // namespace pavrin
