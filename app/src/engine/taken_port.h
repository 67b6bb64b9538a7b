#pragma once
// A core's ports are chosen free and released before the core binds them, so another program
// can take one in between. A core that ends on such a port is started again on fresh ports, a
// few times: the connection's and the latency round's alike.

#include <cstdint>

#include <asio/awaitable.hpp>

#include "core/core_process.h"

namespace pavrin {

// Starts of one core, the first included, before its failure stands.
inline constexpr int kCoreStartTries = 3;

// After `core` has ended by itself: whether it ended on a port that was taken. Waits a little
// for its last output lines to be read.
asio::awaitable<bool> ended_on_taken_port(const CoreProcess& core);

// Whether a listener answers a connect on loopback `port`: a core counts as up only once each of
// its own ports does, since another program may hold one of them.
asio::awaitable<bool> accepts_connection(std::uint16_t port);

}  // namespace pavrin
