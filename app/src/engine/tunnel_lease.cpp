#include "engine/tunnel_lease.h"

#include <utility>

namespace pavrin {
namespace {

// After unlocking: what closing a tunnel does once its session is out of the slot. Dropping the
// session closes its connection, which ends the lease.
void finish_close(AppState& state, std::optional<TunSession> session, bool block, bool old_block) {
  if (block) {
    if (!old_block) log_message(state, kKillSwitchBlockedText);
    return;
  }
  if (session || old_block) {
    (void)service_stop(state.helper);  // a helper that is gone has nothing to stop
    log_message(state, "tunnel closed");
  }
}

// A lease that arrived after its connection was ended: stopped for good, or, when the ending
// left the kill switch blocking, let go so that the block holds.
void end_late_tunnel(AppState& state, std::optional<TunSession> session, bool blocked) {
  if (!blocked) {
    (void)service_stop(state.helper);
    log_message(state, "tunnel closed");
  }
  session.reset();
}

// Closes the tunnel when `ours`, asked under the state mutex, says that it is the caller's to
// close: the session taken out and the block set in one hold of the mutex.
template <class Ours>
void close_when(App app, bool block, Ours ours) {
  bool old_block = false;
  std::optional<TunSession> session;
  {
    auto inner = app.state().inner.lock();
    if (!ours(*inner)) return;
    old_block = std::exchange(inner->kill_switch_block, block);
    session = std::exchange(inner->tun_session, std::nullopt);
  }
  finish_close(app.state(), std::move(session), block, old_block);
}

}  // namespace

bool kill_switch_engaged(const InnerState& inner) {
  return inner.settings.mode == "tun" && inner.settings.kill_switch &&
         (tunnel_held(inner) || inner.kill_switch_block);
}

bool tunnel_held(const InnerState& inner) {
  return inner.tun_session.has_value();
}

std::optional<bool> held_kill_switch(const InnerState& inner) {
  if (!inner.tun_session) return std::nullopt;
  return inner.tun_session->request.kill_switch;
}

void close_tunnel(App app, bool block) {
  close_when(app, block, [](const InnerState&) { return true; });
}

void close_held_tunnel(App app) {
  close_when(app, false, [](const InnerState& inner) { return tunnel_held(inner); });
}

TunnelAtEnd tunnel_at_end(const InnerState& inner) {
  return {inner.tun_lease};
}

void close_ended_tunnel(App app, TunnelAtEnd at_end, bool block) {
  close_when(app, block,
             [&at_end](const InnerState& inner) { return inner.tun_lease == at_end.lease; });
}

std::optional<TunSession> take_session_for_start(InnerState& inner) {
  return std::exchange(inner.tun_session, std::nullopt);
}

void put_session_back(AppState& state, TunSession session) {
  auto inner = state.inner.lock();
  if (!inner->tun_session) inner->tun_session = std::move(session);
}

std::optional<TunnelAtEnd> keep_started_session(AppState& state, std::uint64_t generation,
                                                TunSession session) {
  std::optional<TunSession> replaced;
  bool late = false;
  bool blocked = false;
  TunnelAtEnd kept;
  {
    auto inner = state.inner.lock();
    if (inner->generation != generation &&
        (inner->conn.status == ConnStatus::off || inner->conn.status == ConnStatus::error)) {
      late = true;
      blocked = inner->conn.blocked;
    } else {
      replaced = std::exchange(inner->tun_session, std::move(session));
      kept.lease = ++inner->tun_lease;
      inner->kill_switch_block = false;
    }
  }
  replaced.reset();
  if (!late) return kept;
  end_late_tunnel(state, std::move(session), blocked);
  return std::nullopt;
}

void note_blocking_tunnel(AppState& state, std::uint64_t generation) {
  bool was_blocked = false;
  bool disconnected = false;
  {
    auto inner = state.inner.lock();
    if (inner->tun_session) return;  // a newer start holds a lease of its own
    disconnected = inner->generation != generation && inner->conn.status == ConnStatus::off;
    if (!disconnected) was_blocked = std::exchange(inner->kill_switch_block, true);
  }
  if (disconnected) {
    end_late_tunnel(state, std::nullopt, false);
  } else if (!was_blocked) {
    log_message(state, kKillSwitchBlockedText);
  }
}

Status resend_kill_switch(InnerState& inner, bool kill_switch) {
  if (!inner.tun_session) return {};
  TunStartRequest request = copy_tun_start_request(inner.tun_session->request);
  request.kill_switch = kill_switch;
  return send_tun_start(*inner.tun_session, request);
}

void lift_kill_switch_block(const AppState& state, InnerState& inner) {
  inner.tun_session.reset();
  inner.kill_switch_block = false;
  (void)service_stop(state.helper);  // the block state is cleared whatever the helper says
  inner.conn = ConnectionState{};
  log_message(state, "kill switch block lifted in settings");
}

}  // namespace pavrin
