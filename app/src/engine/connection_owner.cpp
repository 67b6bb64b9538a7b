#include "engine/connection_owner.h"

#include <signal.h>

#include <utility>

#include "core/core_process.h"
#include "engine/system_proxy_owner.h"
#include "engine/tunnel_lease.h"
#include "state/publish.h"
#include "state/settings_owner.h"

namespace pavrin {
namespace {

using EndKind = Ending::Kind;

// What an ending took out of the state, given back after unlocking.
struct Ended {
  ConnStatus old_status = ConnStatus::off;
  std::optional<std::uint32_t> core_pid;
  std::optional<KeptCore> core;
  bool blocked = false;
  TunnelAtEnd tunnel;
};

// The new connection state of an ending.
void record_ending(InnerState& inner, Ending& ending, bool blocked) {
  switch (ending.kind) {
    case EndKind::disconnect:
    case EndKind::exit:
    case EndKind::lifted:
      inner.conn = ConnectionState{};
      return;
    case EndKind::failed:
      inner.conn = ConnectionState{};
      inner.conn.server_id = std::move(ending.server_id);
      break;
    case EndKind::dropped:
      if (!ending.keep_details) {
        ConnectionState fresh;
        fresh.server_id = std::move(inner.conn.server_id);
        inner.conn = std::move(fresh);
      }
      break;
  }
  inner.conn.status = ConnStatus::error;
  inner.conn.error = std::move(ending.error);
  inner.conn.blocked = blocked;
}

// How the ending closes the tunnel: a failure keeps a kill-switch tunnel blocking; a
// connection's own ending closes only the tunnel it ended with; the exit and a lifted block
// close whatever is held.
TunnelClose tunnel_close(const Ending& ending, const Ended& ended) {
  TunnelClose how;
  how.block = ended.blocked;
  how.deadline = ending.deadline;
  how.stop_starts = ending.deadline.has_value();
  // A lifted block says so in a line of its own.
  how.say_closed = ending.kind != EndKind::lifted;
  if (ending.kind != EndKind::exit && ending.kind != EndKind::lifted) how.ended = ended.tunnel;
  return how;
}

}  // namespace

bool is_current(const InnerState& inner, std::uint64_t generation) {
  return inner.generation == generation;
}

bool is_current(AppState& state, std::uint64_t generation) {
  return is_current(*state.inner.lock(), generation);
}

BegunConnection begin_connection(InnerState& inner, const std::string& server_id) {
  BegunConnection out;
  out.generation = ++inner.generation;
  inner.conn = ConnectionState{};
  inner.conn.server_id = server_id;
  inner.conn.status = ConnStatus::connecting;
  out.old_pid = std::exchange(inner.core_pid, std::nullopt);
  out.old_core = std::exchange(inner.core, std::nullopt);
  return out;
}

bool end_connection(App app, Ending ending) {
  AppState& state = app.state();
  Ended ended;
  {
    auto inner = state.inner.lock();
    if (ending.generation && !is_current(*inner, *ending.generation)) return false;
    ++inner->generation;
    ended.old_status = inner->conn.status;
    ended.core = std::exchange(inner->core, std::nullopt);
    ended.core_pid = std::exchange(inner->core_pid, std::nullopt);
    ended.blocked = (ending.kind == EndKind::failed || ending.kind == EndKind::dropped) &&
                    kill_switch_engaged(*inner);
    ended.tunnel = tunnel_at_end(*inner);
    record_ending(*inner, ending, ended.blocked);
  }
  if (ending.kind == EndKind::disconnect && ended.old_status != ConnStatus::off) {
    log_message(state, "disconnected");
  }
  if (!ending.why.empty()) log_message(state, ending.why);
  // A core still starting; `core_pid` never names a core that has been collected.
  if (ended.core_pid && *ended.core_pid > 1) {
    (void)::kill(static_cast<pid_t>(*ended.core_pid), SIGKILL);
  }
  // After a set under way: the backup, the mark and the port are read in the owner's turn.
  // Past the deadline the backup stays in "settings.json": the next start gives it back.
  (void)give_back_system_proxy(app, GiveBackWhen::backup_held, ending.deadline);
  close_tunnel(app, tunnel_close(ending, ended));
  if (ending.kind == EndKind::lifted) log_message(state, "kill switch block lifted in settings");
  if (ending.kind == EndKind::exit) log_message(state, "exit");
  if (ended.core) stop_core(ended.core->process);  // reaps a core that has already ended
  save_settings(app);
  if (ending.kind != EndKind::exit) publish_state(app);
  return true;
}

asio::awaitable<bool> end_connection_off_loop(App app, Ending ending) {
  auto job = [app, ending = std::move(ending)] { return end_connection(app, ending); };
  co_return co_await app.runtime().run_blocking(std::move(job));
}

}  // namespace pavrin
