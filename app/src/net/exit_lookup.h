#pragma once
// Where traffic leaves the internet: the public IP-geolocation services asked for the
// caller's address, through the local SOCKS port (the exit) or directly (home).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "net/outside_services.h"
#include "pavrin/strict_json.h"
#include "runtime/runtime.h"
#include "store/geo_proxy_info.h"

namespace pavrin {

// The primary service's query: "ru" for "ru", "en" for anything else.
[[nodiscard]] std::string geo_primary_query(std::string_view lang);

// The primary service's answer, or none when its "success" is not true.
[[nodiscard]] std::optional<GeoInfo> geo_from_primary(const Json& answer);
// The fallback service's answer; any JSON value gives a location (missing members are
// empty texts and zero coordinates).
[[nodiscard]] GeoInfo geo_from_fallback(const Json& answer);

// Asks the primary service, then the fallback with the same client; none only when the
// fallback fails too. 8 seconds per request.
[[nodiscard]] asio::awaitable<std::optional<GeoInfo>> lookup_exit_ip(Runtime& runtime,
                                                                     std::string lang,
                                                                     bool via_proxy,
                                                                     std::uint16_t socks_port,
                                                                     OutsideServices services);

// The same, blocking the calling thread.
[[nodiscard]] std::optional<GeoInfo> lookup_exit_ip_blocking(std::string_view lang, bool via_proxy,
                                                             std::uint16_t socks_port,
                                                             const OutsideServices& services);

}  // namespace pavrin
