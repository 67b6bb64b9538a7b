#include "engine/system_proxy_owner.h"

#include <utility>

#include "engine/proxy_backup_slot.h"
#include "engine/tunnel_lease.h"
#include "macos/network_text.h"
#include "state/settings_owner.h"

namespace pavrin {
namespace {

// Gives the user's proxy settings back from the backup. False when a write failed.
bool restore_system_proxy(App app, const ProxyBackup& backup, bool marked, std::uint16_t port) {
  const ProxyGiveBackResult result =
      give_back_proxy_settings(app.state().system_root, backup.services, marked, port);
  log_message(app.state(), "system proxy: " + log_give_back_result(result.changed));
  if (!result.errors.empty()) {
    log_message(app.state(),
                "system proxy write errors while giving it back: " + join(result.errors, "; "));
  }
  return result.errors.empty();
}

// The set itself, in the caller's turn.
ProxyApplyResult set_in_turn(App app, std::uint64_t generation, std::uint16_t port) {
  AppState& state = app.state();
  {
    auto inner = state.inner.lock();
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
    inner->proxy_generation = generation;
  }
  return result;
}

}  // namespace

std::optional<ProxyApplyResult> set_system_proxy_for(App app, std::uint64_t generation,
                                                     std::uint16_t port) {
  const auto turn = app.state().proxy_turns.wait();
  if (app.state().inner.lock()->generation != generation) return std::nullopt;
  return set_in_turn(app, generation, port);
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
  {
    // The exit ends by its deadline even while a networksetup call hangs. A give-back cut
    // short may have read a service as empty and skipped it, so it counts as failed.
    const NetworksetupDeadline limit(deadline);
    // A write that failed keeps the backup (and the mark) for the next give-back or start.
    if (!restore_system_proxy(app, *backup, marked, port) || limit.passed()) return true;
  }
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

Reclaimed reclaim_system_proxy(App app, std::uint64_t generation) {
  AppState& state = app.state();
  const auto turn = state.proxy_turns.wait();
  Reclaimed out;
  bool ours = false;
  bool tunnel = false;
  {
    auto inner = state.inner.lock();
    if (inner->generation != generation) return out;
    // A mark left by an earlier connection points at a core that is gone or going.
    ours = inner->proxy_marked && inner->proxy_generation == generation;
    out.port = inner->proxy_port;
    tunnel = tunnel_held(*inner);
  }
  if (ours) {
    out.kind = Reclaimed::Kind::set;
    out.applied = set_in_turn(app, generation, out.port);
    return out;
  }
  if (!tunnel) return out;
  const SystemRoot& root = state.system_root;
  out.kind = Reclaimed::Kind::switched_off;
  out.before = system_proxy_description(root);
  AppProxyBackupSlot slot(app);
  out.errors = switch_off_system_proxy(root, slot);
  out.after = system_proxy_description(root);
  return out;
}

}  // namespace pavrin
