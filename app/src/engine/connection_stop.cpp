#include "engine/connection_stop.h"

#include <signal.h>

#include <utility>

#include "core/core_process.h"
#include "engine/system_proxy_owner.h"
#include "engine/tunnel_lease.h"
#include "state/publish.h"
#include "state/settings_owner.h"

namespace pavrin {

void stop_connection(App app, std::optional<SerialTurns::Deadline> deadline) {
  ConnStatus old_status = ConnStatus::off;
  std::optional<std::uint32_t> core_pid;
  std::optional<KeptCore> core;
  TunnelAtEnd tunnel;
  {
    auto inner = app.state().inner.lock();
    ++inner->generation;
    old_status = inner->conn.status;
    inner->conn = ConnectionState{};
    core = std::exchange(inner->core, std::nullopt);
    core_pid = std::exchange(inner->core_pid, std::nullopt);
    tunnel = tunnel_at_end(*inner);
  }
  if (old_status != ConnStatus::off) log_message(app.state(), "disconnected");
  // A core still starting; `core_pid` never names a core that has been collected.
  if (core_pid && *core_pid > 1) (void)::kill(static_cast<pid_t>(*core_pid), SIGKILL);
  // After a set under way: the backup, the mark and the port are read in the owner's turn.
  (void)give_back_system_proxy(app, GiveBackWhen::backup_held, deadline);
  close_ended_tunnel(app, tunnel, false);
  if (core) stop_core(core->process);
  save_settings(app);
  publish_state(app);
}

void end_at_exit(App app) {
  std::optional<KeptCore> core;
  {
    auto inner = app.state().inner.lock();
    core = std::exchange(inner->core, std::nullopt);
  }
  // Past the deadline the backup stays in "settings.json": the next start gives it back.
  (void)give_back_system_proxy(app, GiveBackWhen::backup_held, app.state().exit_deadline());
  close_tunnel(app, false);
  log_message(app.state(), "exit");
  if (core) stop_core(core->process);
  save_settings(app);
}

void set_server_down(App app, std::uint64_t generation, bool down) {
  {
    auto inner = app.state().inner.lock();
    if (inner->generation != generation || inner->conn.server_down == down) return;
    inner->conn.server_down = down;
  }
  log_message(app.state(), down ? "health check: the server does not answer"
                                : "health check: the server answers again");
  publish_state(app);
}

}  // namespace pavrin
