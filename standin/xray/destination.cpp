#include "destination.h"

#include <algorithm>
#include <charconv>

namespace pavrin::standin {

std::string Destination::text() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<asio::ip::address> loopback_target(const std::string& host) {
  asio::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    if (address.is_loopback()) return address;
    return std::nullopt;
  }
  std::string name = host;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!name.empty() && name.back() == '.') name.pop_back();
  const std::string suffix = ".localhost";
  if (name == "localhost" || (name.size() > suffix.size() && name.ends_with(suffix))) {
    return asio::ip::make_address("127.0.0.1");
  }
  return std::nullopt;
}

std::optional<Destination> parse_host_port(const std::string& text, std::uint16_t default_port) {
  Destination d;
  std::string rest;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) return std::nullopt;
    d.host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
  } else {
    const auto colon = text.rfind(':');
    d.host = text.substr(0, colon);
    rest = colon == std::string::npos ? "" : text.substr(colon);
  }
  d.port = default_port;
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    unsigned port = 0;
    auto [end, ec] = std::from_chars(rest.data() + 1, rest.data() + rest.size(), port);
    if (ec != std::errc() || end != rest.data() + rest.size() || port == 0 || port > 65535) {
      return std::nullopt;
    }
    d.port = static_cast<std::uint16_t>(port);
  }
  if (d.host.empty() || d.port == 0) return std::nullopt;
  return d;
}

}  // namespace pavrin::standin
