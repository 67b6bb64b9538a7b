#include "engine/system_proxy_owner.h"

#include "engine/connection_stop.h"
#include "engine/proxy_backup_slot.h"

namespace pavrin {

std::optional<ProxyApplyResult> set_system_proxy_for(App app, std::uint64_t generation,
                                                     std::uint16_t port) {
  AppState& state = app.state();
  const auto turn = state.proxy_turns.wait();
  {
    auto inner = state.inner.lock();
    if (inner->generation != generation) return std::nullopt;
    // A held backup is the user's: a set before this one may have left its own proxy there.
    // The networksetup reads run under the mutex, as for every backup.
    if (!inner->settings.proxy_backup) {
      inner->settings.proxy_backup = snapshot_system_proxy(state.system_root);
    }
  }
  save_settings(app);  // the backup is on disk before the system proxy changes
  ProxyApplyResult result = enable_system_proxy(state.system_root, port);
  {
    // The proxy points at `port` now, whichever connection is current: a give-back after
    // this turn must know it.
    auto inner = state.inner.lock();
    inner->proxy_marked = true;
    inner->proxy_port = port;
  }
  return result;
}

bool give_back_system_proxy(App app, GiveBackWhen when,
                            std::optional<SerialTurns::Deadline> deadline) {
  AppState& state = app.state();
  const auto turn = state.proxy_turns.wait(deadline);
  if (!turn) return false;
  std::optional<ProxyBackup> backup;
  bool marked = false;
  std::uint16_t port = 0;
  {
    auto inner = state.inner.lock();
    if (when == GiveBackWhen::marked && !inner->proxy_marked) return true;
    backup = inner->settings.proxy_backup;
    marked = inner->proxy_marked;
    port = inner->proxy_port;
  }
  if (!backup) return true;
  // A write that failed keeps the backup (and the mark) for the next give-back or start.
  if (!restore_system_proxy(app, std::move(backup), marked, port)) return true;
  {
    auto inner = state.inner.lock();
    inner->settings.proxy_backup.reset();
    inner->proxy_marked = false;
  }
  save_settings(app);
  return true;
}

std::optional<std::vector<std::string>> switch_off_system_proxy_for(App app,
                                                                    std::uint64_t generation) {
  AppState& state = app.state();
  const auto turn = state.proxy_turns.wait();
  if (state.inner.lock()->generation != generation) return std::nullopt;
  AppProxyBackupSlot slot(app);
  return switch_off_system_proxy(state.system_root, slot);
}

}  // namespace pavrin
