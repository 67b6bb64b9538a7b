#pragma once
// Where a proxied connection wants to go, and the stand-in's rule that it never leaves
// this machine.

#include <cstdint>
#include <optional>
#include <string>

#include <asio/ip/address.hpp>

namespace pavrin::standin {

struct Destination {
  std::string host;  // an address literal or a name
  std::uint16_t port = 0;

  [[nodiscard]] std::string text() const;
};

// The loopback address a destination stands for: a loopback literal, or "localhost" and
// names under it. Anything else is refused (none).
[[nodiscard]] std::optional<asio::ip::address> loopback_target(const std::string& host);

// "host:port" or "[v6]:port"; none when malformed.
[[nodiscard]] std::optional<Destination> parse_host_port(const std::string& text,
                                                         std::uint16_t default_port);

}  // namespace pavrin::standin
