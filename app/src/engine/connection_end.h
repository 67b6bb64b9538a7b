#pragma once
// A connection that ends by itself (its core crashed, or the health check gave up on the
// server): the state turned to "error" under the mutex, the machine given back after it.

#include <cstdint>
#include <optional>
#include <string>

#include "engine/tunnel_lease.h"
#include "state/app.h"

namespace pavrin {

// What the ending took out of the state, to be given back after unlocking.
struct EndedConnection {
  bool blocked = false;
  std::optional<KeptCore> core;
  TunnelAtEnd tunnel;  // the tunnel is closed only while no newer start holds it
};

// Called with the state mutex held, for the current connection: raises the generation and
// sets status "error" with `error`. With `keep_details` the server, since, exit, proxy notice
// and server-down flag stay as they were; without, only the server stays.
[[nodiscard]] EndedConnection end_connection_locked(InnerState& inner, std::string error,
                                                    bool keep_details);

// After unlocking: the system proxy given back, the tunnel it ended with closed (kept blocking
// when the kill switch is engaged), the core stopped, the settings saved and the state
// published.
void finish_ended_connection(App app, EndedConnection ended);

}  // namespace pavrin
