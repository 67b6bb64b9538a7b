#pragma once
// Waiting for a started proxy core to listen as the engine does: a connect to its port,
// round after round, until it accepts, the core has exited, or a limit has passed. A connect
// never takes the port from the core, as a bind to "see whether it is free" would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "core/core_process.h"
#include "pavrin/unique_fd.h"

namespace pavrin::testing {

// Whether something accepts a TCP connection on 127.0.0.1 at `port` now.
inline bool loopback_accepts(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

enum class CoreListening { accepting, exited, timed_out };

inline const char* describe(CoreListening outcome) {
  switch (outcome) {
    case CoreListening::accepting:
      return "accepting";
    case CoreListening::exited:
      return "the core exited before it listened";
    case CoreListening::timed_out:
      return "the core did not listen in time";
  }
  return "?";
}

// Looks every `pause` until `port` accepts, the core has ended, or `limit` has passed.
inline CoreListening wait_core_listening(const CoreProcess& core, std::uint16_t port,
                                         std::chrono::milliseconds limit,
                                         std::chrono::microseconds pause) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (loopback_accepts(port)) return CoreListening::accepting;
    if (core.has_exited().value_or(false)) return CoreListening::exited;
    if (std::chrono::steady_clock::now() >= deadline) return CoreListening::timed_out;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace pavrin::testing
