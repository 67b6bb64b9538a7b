#pragma once
// The tunnel lease's one owner: `tun_session` (the open helper connection that holds the
// helper's tunnel, with the last start sent over it), `tun_lease` (raised whenever a started
// session is stored), `tun_starts` (starts sent or about to be sent, unanswered) and
// `kill_switch_block` (a tunnel let go of goes on blocking). Every take, give back, close and
// read of the session is here; nothing else touches these fields.
//
// How callers wait: every exchange with the helper about the tunnel (a start, a resend of the
// kill switch, a stop) takes its turn on `AppState::helper_turns`, in the order asked, and a
// start settles its answer within its turn: kept when its connection is still the current one,
// else dropped, with a "stop" only for the tunnel that start itself brought up. So the helper
// never gets a newer start before an older one is settled, and no late answer stops a newer
// tunnel. All block the calling thread (at most the helper's reply limit behind each exchange
// ahead); call them without the state mutex, which is never held across an exchange.

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/serial_turns.h"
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

// The lease as a teardown found it when it ended its connection (with the state mutex held).
struct TunnelAtEnd {
  std::uint64_t lease = 0;
};
[[nodiscard]] TunnelAtEnd tunnel_at_end(const InnerState& inner);

// How an ending closes the tunnel.
struct TunnelClose {
  // Closes only while no newer start has stored a session since (the tunnel is that
  // connection's then); none: whatever is held.
  std::optional<TunnelAtEnd> ended;
  bool block = false;  // lets go of the lease only, so the kill switch keeps blocking
  // "stop" also while a start is in flight: the program ends before its answer could be
  // settled.
  bool stop_starts = false;
  bool say_closed = true;  // "tunnel closed" logged with the "stop"
  // The turn and the helper's answer end by it; past it the "stop" is still sent.
  std::optional<SerialTurns::Deadline> deadline;
};
// Without `block`: the helper's "stop" when a tunnel was held or a block was in force.
void close_tunnel(App app, const TunnelClose& how);
// Closes a held tunnel (a "stop"); nothing otherwise (a block stays).
void close_held_tunnel(App app);

// A start's side. Takes the held session out of its slot and counts the start in flight (with
// the state mutex held); start_tunnel_for settles both.
[[nodiscard]] std::optional<TunSession> begin_tunnel_start(InnerState& inner);

struct TunnelStart {
  enum class Kind : std::uint8_t {
    kept,        // stored for the connection: `lease` for the attempt's own close
    superseded,  // its connection had ended: nothing stored, its own tunnel settled
    failed,      // `error`
  };
  Kind kind = Kind::superseded;
  TunnelAtEnd lease;
  std::string error;
};

// The start's exchange in the helper's turn, for the connection of `generation`: sent only
// while that connection is current, and its session stored only while it still is. An answer
// for an ended connection stores nothing: its tunnel is stopped, or only let go when the ending
// left the kill switch blocking or a newer lease is held. A held kill-switch session that a
// failed start gave up leaves its tunnel blocking, and the state says so. A blocking-pool job.
[[nodiscard]] TunnelStart start_tunnel_for(AppState& state, std::uint64_t generation,
                                           std::optional<TunSession> held,
                                           const TunStartRequest& request);

// Sends the open tunnel's last start again with only `kill_switch` changed, so that the helper
// switches it for the running tunnel; nothing without a tunnel. Blocks for the exchange.
[[nodiscard]] Status resend_kill_switch(AppState& state, bool kill_switch);

// The helper's configuration with its reply limit ending by `deadline` (at least a moment, so
// that a request is still sent past it).
[[nodiscard]] HelperClientConfig helper_until(const HelperClientConfig& config,
                                              std::optional<SerialTurns::Deadline> deadline);

}  // namespace pavrin
