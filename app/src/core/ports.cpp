#include "core/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <random>

namespace pavrin {
namespace {

// A TCP listener on 127.0.0.1 at `port` (0: the system picks), or none.
std::optional<UniqueFd> bind_loopback(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  // As the core's own listeners do, so that a port in TIME_WAIT counts as free.
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 1) != 0) {
    return std::nullopt;
  }
  return fd;
}

std::optional<std::uint16_t> local_port(const UniqueFd& fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sin_family != AF_INET) {
    return std::nullopt;
  }
  return ntohs(address.sin_port);
}

}  // namespace

std::optional<UniqueFd> LoopbackPortSequence::bind_loopback_ephemeral() {
  while (count_ < limit_) {
    ++count_;
    if (auto listener = bind_loopback(0)) return listener;
  }
  return std::nullopt;
}

std::vector<std::uint16_t> reserve_free_ports(std::size_t count) {
  LoopbackPortSequence sequence(count);
  std::vector<UniqueFd> held;
  held.reserve(count);
  while (auto listener = sequence.bind_loopback_ephemeral()) held.push_back(std::move(*listener));
  std::vector<std::uint16_t> ports;
  ports.reserve(held.size());
  for (const auto& listener : held) {
    if (auto port = local_port(listener)) ports.push_back(*port);
  }
  return ports;  // the listeners close here, all together
}

std::vector<std::uint16_t> reserve_quiet_ports(std::size_t count) {
  constexpr std::uint32_t kFirst = 20000;
  constexpr std::uint32_t kEnd = 32768;
  constexpr std::uint32_t kSpan = kEnd - kFirst;
  const std::uint32_t start = std::random_device{}() % kSpan;
  std::vector<UniqueFd> held;
  std::vector<std::uint16_t> ports;
  ports.reserve(count);
  for (std::uint32_t i = 0; i < kSpan && ports.size() < count; ++i) {
    const auto port = static_cast<std::uint16_t>(kFirst + (start + i) % kSpan);
    if (auto listener = bind_loopback(port)) {
      held.push_back(std::move(*listener));
      ports.push_back(port);
    }
  }
  LoopbackPortSequence sequence(count - ports.size());
  while (auto listener = sequence.bind_loopback_ephemeral()) {
    if (auto port = local_port(*listener)) ports.push_back(*port);
    held.push_back(std::move(*listener));
  }
  return ports;  // the listeners close here, all together
}

std::vector<std::uint16_t> choose_loopback_ports(const std::vector<std::uint16_t>& wanted) {
  std::vector<UniqueFd> held;
  std::vector<std::uint16_t> ports;
  ports.reserve(wanted.size());
  for (const std::uint16_t port : wanted) {
    auto listener = port != 0 ? bind_loopback(port) : std::nullopt;
    if (!listener) listener = bind_loopback(0);
    const auto bound = listener ? local_port(*listener) : std::nullopt;
    ports.push_back(bound.value_or(0));
    if (listener) held.push_back(std::move(*listener));
  }
  return ports;  // the listeners close here, all together
}

std::uint16_t free_port() {
  const auto ports = reserve_free_ports(1);
  return ports.empty() ? 0 : ports.front();
}

bool port_is_free(std::uint16_t port) {
  return port != 0 && bind_loopback(port).has_value();
}

}  // namespace pavrin
