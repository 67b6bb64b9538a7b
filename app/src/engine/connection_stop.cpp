#include "engine/connection_stop.h"

#include <signal.h>

#include <mutex>
#include <utility>

#include "core/core_process.h"
#include "engine/system_proxy_owner.h"
#include "macos/network.h"
#include "macos/network_text.h"
#include "state/publish.h"

namespace pavrin {

bool kill_switch_engaged(const InnerState& inner) {
  return inner.settings.mode == "tun" && inner.settings.kill_switch &&
         (inner.tun_session.has_value() || inner.kill_switch_block);
}

void close_tunnel(App app, bool block) {
  bool old_block = false;
  // Taken out under the mutex, so it is closed exactly once; dropping it ends the lease.
  std::optional<TunSession> session;
  {
    auto inner = app.state().inner.lock();
    old_block = std::exchange(inner->kill_switch_block, block);
    session = std::exchange(inner->tun_session, std::nullopt);
  }
  if (block) {
    if (!old_block) {
      log_message(app.state(), kKillSwitchBlockedText);
    }
    return;
  }
  if (session || old_block) {
    (void)service_stop(app.state().helper);  // a helper that is gone has nothing to stop
    log_message(app.state(), "tunnel closed");
  }
}

bool restore_system_proxy(App app, std::optional<ProxyBackup> backup, bool marked,
                          std::uint16_t port) {
  if (!backup) return true;
  const ProxyGiveBackResult result =
      give_back_proxy_settings(app.state().system_root, backup->services, marked, port);
  log_message(app.state(), "system proxy: " + log_give_back_result(result.changed));
  if (!result.errors.empty()) {
    log_message(app.state(),
                "system proxy write errors while giving it back: " + join(result.errors, "; "));
  }
  return result.errors.empty();
}

Status store_settings(App app) {
  std::lock_guard owner(app.state().settings_owner);
  Settings copy;
  {
    auto inner = app.state().inner.lock();
    copy = copy_settings(inner->settings);
  }
  return write_settings_file(app.state().data_dir, copy);
}

void save_settings(App app) {
  (void)store_settings(app);
}

void stop_connection(App app, std::optional<SerialTurns::Deadline> deadline) {
  ConnStatus old_status = ConnStatus::off;
  std::optional<std::uint32_t> core_pid;
  std::optional<KeptCore> core;
  {
    auto inner = app.state().inner.lock();
    ++inner->generation;
    old_status = inner->conn.status;
    inner->conn = ConnectionState{};
    core = std::exchange(inner->core, std::nullopt);
    core_pid = std::exchange(inner->core_pid, std::nullopt);
  }
  if (old_status != ConnStatus::off) log_message(app.state(), "disconnected");
  // A core still starting; `core_pid` never names a core that has been collected.
  if (core_pid && *core_pid > 1) (void)::kill(static_cast<pid_t>(*core_pid), SIGKILL);
  // After a set under way: the backup, the mark and the port are read in the owner's turn.
  (void)give_back_system_proxy(app, GiveBackWhen::backup_held, deadline);
  close_tunnel(app, false);
  if (core) stop_core(core->process);
  save_settings(app);
  publish_state(app);
}

void end_at_exit(App app, std::optional<SerialTurns::Deadline> deadline) {
  std::optional<KeptCore> core;
  {
    auto inner = app.state().inner.lock();
    core = std::exchange(inner->core, std::nullopt);
  }
  if (!deadline) deadline = SerialTurns::Deadline::clock::now() + app.state().timings.exit_limit;
  // Past the limit the backup stays in "settings.json": the next start gives it back.
  (void)give_back_system_proxy(app, GiveBackWhen::backup_held, deadline);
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
