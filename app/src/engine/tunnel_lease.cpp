#include "engine/tunnel_lease.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

namespace pavrin {
namespace {

// Tells the helper to stop whatever tunnel it runs; a helper that is gone has nothing to stop.
void stop_at_helper(AppState& state, const HelperClientConfig& config, bool say = true) {
  (void)service_stop(config);
  if (say) log_message(state, "tunnel closed");
}

// After unlocking: what closing a tunnel does once its session is out of the slot. Dropping the
// session (at the end) closes its connection, which ends the lease.
void finish_close(AppState& state, std::optional<TunSession> session, bool block, bool stop,
                  const HelperClientConfig& config, bool say = true) {
  if (block) {
    if (!stop) log_message(state, kKillSwitchBlockedText);
    return;
  }
  if (session || stop) stop_at_helper(state, config, say);
}

// With the state mutex held, for a start whose connection has ended: whether its tunnel is
// stopped. Not when the ending left the kill switch blocking, nor when a newer lease is held
// (the helper runs that one's tunnel).
bool stop_late_tunnel(const InnerState& inner) {
  return !inner.conn.blocked && !inner.tun_session;
}

// With the state mutex held: a held kill-switch session given up by a failed start leaves its
// tunnel blocking at the helper. True when it is to be stopped instead (its connection was
// disconnected meanwhile, which found no lease to stop).
bool note_blocking_tunnel(InnerState& inner, bool current, bool& newly_blocked) {
  if (inner.tun_session) return false;  // a newer start holds a lease of its own
  if (!current && inner.conn.status == ConnStatus::off) return true;
  newly_blocked = !std::exchange(inner.kill_switch_block, true);
  return false;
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

TunnelAtEnd tunnel_at_end(const InnerState& inner) {
  return {inner.tun_lease};
}

HelperClientConfig helper_until(const HelperClientConfig& config,
                                std::optional<SerialTurns::Deadline> deadline) {
  HelperClientConfig bounded = config;
  if (!deadline) return bounded;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - SerialTurns::Deadline::clock::now());
  bounded.timings.reply_timeout =
      std::clamp(left, std::chrono::milliseconds(1), config.timings.reply_timeout);
  return bounded;
}

void close_tunnel(App app, const TunnelClose& how) {
  AppState& state = app.state();
  // Nothing held, no block, no start to stop: nothing to close, and nothing waits for a turn (a
  // start in flight settles its own answer).
  const auto needs_close = [&how](const InnerState& inner) {
    return inner.tun_session || inner.kill_switch_block ||
           (how.stop_starts && inner.tun_starts > 0);
  };
  {
    auto inner = state.inner.lock();
    if (how.ended && inner->tun_lease != how.ended->lease) return;
    if (!needs_close(*inner)) {
      inner->kill_switch_block = how.block;
      return;
    }
  }
  // Past the deadline the close goes on without its turn: the program ends.
  const std::optional<SerialTurns::Turn> turn = state.helper_turns.wait(how.deadline);
  bool stop = false;
  std::optional<TunSession> session;
  {
    auto inner = state.inner.lock();
    if (how.ended && inner->tun_lease != how.ended->lease) return;
    const bool old_block = std::exchange(inner->kill_switch_block, how.block);
    stop = old_block || (how.stop_starts && inner->tun_starts > 0);
    session = std::exchange(inner->tun_session, std::nullopt);
  }
  finish_close(state, std::move(session), how.block, stop, helper_until(state.helper, how.deadline),
               how.say_closed);
}

void close_held_tunnel(App app) {
  AppState& state = app.state();
  const std::optional<SerialTurns::Turn> turn = state.helper_turns.wait();
  std::optional<TunSession> session;
  {
    auto inner = state.inner.lock();
    if (!inner->tun_session) return;
    inner->kill_switch_block = false;
    session = std::exchange(inner->tun_session, std::nullopt);
  }
  finish_close(state, std::move(session), false, false, state.helper);
}

std::optional<TunSession> begin_tunnel_start(InnerState& inner) {
  ++inner.tun_starts;
  return std::exchange(inner.tun_session, std::nullopt);
}

TunnelStart start_tunnel_for(AppState& state, std::uint64_t generation,
                             std::optional<TunSession> held, const TunStartRequest& request) {
  // A kill-switch tunnel whose lease a failed start gives up goes on blocking at the helper.
  const bool held_blocking = held && held->request.kill_switch;
  const std::optional<SerialTurns::Turn> turn = state.helper_turns.wait();
  bool current = state.inner.lock()->generation == generation;
  std::optional<Result<TunSession>> started;
  if (current) {
    try {
      started = start_tun_via_helper(state.helper, held, request);
    } catch (const std::exception& e) {
      started = unexpected(std::string(e.what()));
    }
  }

  TunnelStart out;
  std::optional<TunSession> dropped;  // closed after unlocking
  bool stop = false;
  bool newly_blocked = false;
  {
    auto inner = state.inner.lock();
    --inner->tun_starts;
    current = inner->generation == generation;
    if (held) {
      // Refused before it was sent (or never sent): the held lease goes back unless its
      // connection has ended meanwhile.
      if (current && !inner->tun_session) {
        inner->tun_session = std::move(held);
      } else {
        stop = !current && stop_late_tunnel(*inner);
        dropped = std::move(held);
      }
    } else if (held_blocking && started && !*started) {
      stop = note_blocking_tunnel(*inner, current, newly_blocked);
    }
    if (started && *started) {
      if (current) {
        std::optional<TunSession> replaced =
            std::exchange(inner->tun_session, std::move(**started));
        dropped = std::move(replaced);
        out.kind = TunnelStart::Kind::kept;
        out.lease.lease = ++inner->tun_lease;
        inner->kill_switch_block = false;
      } else {
        stop = stop_late_tunnel(*inner);
        dropped = std::move(**started);
      }
    } else if (started) {
      out.kind = TunnelStart::Kind::failed;
      out.error = started->error();
    }
  }
  if (newly_blocked) log_message(state, kKillSwitchBlockedText);
  if (stop) stop_at_helper(state, state.helper);
  dropped.reset();
  return out;
}

Status resend_kill_switch(AppState& state, bool kill_switch) {
  const std::optional<SerialTurns::Turn> turn = state.helper_turns.wait();
  std::optional<TunSession> session;
  {
    auto inner = state.inner.lock();
    if (!inner->tun_session) return {};
    session = begin_tunnel_start(*inner);
  }
  TunStartRequest request = copy_tun_start_request(session->request);
  request.kill_switch = kill_switch;
  Status sent = send_tun_start(*session, request);
  // Within the turn nothing else stores or closes a session: it goes back where it was, and an
  // ending that came meanwhile closes it in its own turn.
  auto inner = state.inner.lock();
  --inner->tun_starts;
  inner->tun_session = std::move(session);
  return sent;
}

}  // namespace pavrin
