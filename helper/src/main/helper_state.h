#pragma once
// The daemon's one tunnel state, shared by every connection, and the per-connection lease
// that decides whether a connection's end stops the tunnel it started.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "child_process.h"

namespace pavrin::helper {

struct HelperState {
  HelperState() = default;
  HelperState(const HelperState&) = delete;
  HelperState& operator=(const HelperState&) = delete;
  // No child outlives the state.
  ~HelperState();

  std::optional<ChildProcess> child;
  std::uint64_t generation = 0;  // raised by every stop_child
  bool kill_switch = false;      // the tunnel survives the end of its lease
};

// The state behind its mutex. `config_file` keeps "tun.json" whole and the same from its
// write through sing-box's check and start when two starts overlap. `closed` is set under
// the mutex by the daemon's shutdown, after which no start launches a child.
struct SharedHelperState {
  std::mutex mutex;
  HelperState state;
  bool closed = false;
  std::mutex config_file;
};

using HelperStateHandle = std::shared_ptr<SharedHelperState>;

[[nodiscard]] inline HelperStateHandle make_helper_state() {
  return std::make_shared<SharedHelperState>();
}

// Per connection, never shared.
struct TunnelLease {
  bool owns_tunnel = false;
  std::uint64_t owner_generation = 0;
};

// Ends the child (SIGTERM, up to 30 polls 100 ms apart, then SIGKILL), clears kill_switch and
// raises generation. Called with the mutex held.
void stop_child(HelperState& state);

// True while a child is present and has not exited. Called with the mutex held.
[[nodiscard]] bool child_running(HelperState& state);

// Run once when a connection ends: stops the tunnel this connection launched, unless a later
// start or stop has replaced it or the kill switch keeps it.
void release_tunnel_lease(const TunnelLease& lease, SharedHelperState& shared);

// Whether a request moved this connection's lease to a tunnel it launched.
[[nodiscard]] bool launched_since(const TunnelLease& before, const TunnelLease& after);

// For a start whose answer could not be written: its client is gone without knowing of the
// tunnel, so no one would ever lift its block. Stops the tunnel this connection launched, kill
// switch or not, unless a later start or stop has replaced it; true when it stopped one.
[[nodiscard]] bool stop_undelivered_start(const TunnelLease& lease, SharedHelperState& shared);

}  // namespace pavrin::helper
