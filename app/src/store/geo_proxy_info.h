#pragma once
// A home or exit location, and the notice that the system proxy is not the application's,
// with their JSON forms.

#include <optional>
#include <string>

#include "pavrin/strict_json.h"

namespace pavrin {

struct GeoInfo {
  std::string ip;
  std::string country_code;
  std::string city;
  double lat = 0;
  double lon = 0;
  bool operator==(const GeoInfo&) const = default;
};

struct ProxyInfo {
  std::string kind;  // "foreign" or "not_set"
  std::optional<std::string> addr;
  bool operator==(const ProxyInfo&) const = default;
};

// null when absent; otherwise {ip, country_code, city, lat, lon}.
[[nodiscard]] Json geo_info_to_json(const std::optional<GeoInfo>& g);
// null when absent; otherwise {kind, addr}.
[[nodiscard]] Json proxy_info_to_json(const std::optional<ProxyInfo>& p);

}  // namespace pavrin
