#pragma once
// The tunnel lease's one owner: `tun_session` (the open helper connection that holds the
// helper's tunnel, with the last start sent over it), `tun_lease` (raised whenever a started
// session is stored) and `kill_switch_block` (a tunnel let go of goes on blocking). Every take,
// give back, close and read of the session is here; nothing else touches these fields.
//
// How callers wait: by a move. Whoever takes the session out of its slot under the state mutex
// owns it alone for its exchange and closes it exactly once; a start puts its new session back
// only while its connection is still the current one. A teardown remembers the lease it ended
// with and closes the tunnel only when no newer start has stored a session since. The state
// mutex is held across blocking work here only by `resend_kill_switch` and
// `lift_kill_switch_block`, which "set_settings" calls with it held.

#include <cstdint>
#include <optional>

#include "state/app.h"

namespace pavrin {

// Logged when a tunnel goes on blocking traffic without the application's lease.
inline constexpr const char* kKillSwitchBlockedText =
    "kill switch: internet blocked until Pavrin connects again or is disconnected";

// Mode "tun", kill switch on, and a tunnel held or a block already in force. Called with the
// state mutex held.
[[nodiscard]] bool kill_switch_engaged(const InnerState& inner);

// Whether a tunnel's lease is held. Called with the state mutex held.
[[nodiscard]] bool tunnel_held(const InnerState& inner);
// The kill switch the held tunnel was last started with; none without a tunnel. Called with the
// state mutex held.
[[nodiscard]] std::optional<bool> held_kill_switch(const InnerState& inner);

// block false: the helper's "stop" when a tunnel was held or a block was in force.
// block true: lets go of the lease only, so the kill switch keeps blocking.
void close_tunnel(App app, bool block);
// close_tunnel(app, false) when a tunnel is held; nothing otherwise (a block stays).
void close_held_tunnel(App app);

// The lease as a teardown found it when it ended its connection (with the state mutex held).
struct TunnelAtEnd {
  std::uint64_t lease = 0;
};
[[nodiscard]] TunnelAtEnd tunnel_at_end(const InnerState& inner);

// close_tunnel for a teardown: nothing when a newer start has stored a session since `at_end`
// (the tunnel is that connection's now).
void close_ended_tunnel(App app, TunnelAtEnd at_end, bool block);

// A start's side. Takes the held session out of its slot (with the state mutex held).
[[nodiscard]] std::optional<TunSession> take_session_for_start(InnerState& inner);
// A held session that a start gave back unsent goes back unless a newer one is there.
void put_session_back(AppState& state, TunSession session);

// Stores a started session for the connection of `generation`: the lease it holds now, for the
// attempt's own close. None when that connection had already been ended: the session is then
// stopped, or only let go when the ending left the kill switch blocking.
[[nodiscard]] std::optional<TunnelAtEnd> keep_started_session(AppState& state,
                                                              std::uint64_t generation,
                                                              TunSession session);

// The held lease was given up by a start that failed, but the helper still runs the tunnel it
// started with the kill switch: the state says so, so that the final failure shows "blocked" and
// a disconnect sends "stop". A disconnect that came meanwhile found no lease to stop: the tunnel
// is stopped here.
void note_blocking_tunnel(AppState& state, std::uint64_t generation);

// Sends the open tunnel's last start again with only `kill_switch` changed, so that the helper
// switches it for the running tunnel; nothing without a tunnel. With the state mutex held.
[[nodiscard]] Status resend_kill_switch(InnerState& inner, bool kill_switch);

// The traffic flows again: the lease dropped, the helper told to stop whatever it says, the
// connection reset. With the state mutex held.
void lift_kill_switch_block(const AppState& state, InnerState& inner);

}  // namespace pavrin
