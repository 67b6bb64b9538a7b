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

void log_not_saved(App app, const std::string& error) {
  log_message(app.state(), "system proxy left as it is: its backup could not be saved: " + error);
}

// Every proxy switched off, its backup on disk first; the save's failure logged.
Result<std::vector<std::string>> switch_off_in_turn(App app) {
  AppProxyBackupSlot slot(app);
  Result<std::vector<std::string>> written = switch_off_system_proxy(app.state().system_root, slot);
  if (!written) log_not_saved(app, written.error());
  return written;
}

// The give-back itself, in the caller's turn. False when it did not finish: the backup, the
// mark and the port then stay, and the give-back is pending.
bool give_back_in_turn(App app, GiveBackWhen when, std::optional<SerialTurns::Deadline> deadline) {
  AppState& state = app.state();
  std::optional<ProxyBackup> backup;
  bool marked = false;
  std::uint16_t port = 0;
  {
    auto inner = state.inner.lock();
    if (when == GiveBackWhen::marked && !inner->proxy_marked) return true;
    backup = inner->settings.proxy_backup;
    marked = inner->proxy_marked;
    port = inner->proxy_port;
    if (!backup) inner->proxy_give_back_pending = false;
  }
  if (!backup) return true;
  bool finished = false;
  {
    // The exit ends by its deadline even while a networksetup call hangs. A give-back cut
    // short may have read a service as empty and skipped it, so it counts as failed.
    const NetworksetupDeadline limit(deadline);
    finished = restore_system_proxy(app, *backup, marked, port) && !limit.passed();
  }
  {
    auto inner = state.inner.lock();
    inner->proxy_give_back_pending = !finished;
    if (finished) {
      inner->settings.proxy_backup.reset();
      inner->proxy_marked = false;
    }
  }
  if (finished) save_settings(app);
  return finished;
}

// The set itself, in the caller's turn.
Result<ProxyApplyResult> set_in_turn(App app, std::uint64_t generation, std::uint16_t port) {
  AppState& state = app.state();
  // A backup left by a give-back that failed is older than what the user may have set by hand
  // since: the services go back first (a value the user changed is theirs and stays), and the
  // backup is taken afresh.
  const bool pending = state.inner.lock()->proxy_give_back_pending;
  if (pending && !give_back_in_turn(app, GiveBackWhen::backup_held, std::nullopt)) {
    return unexpected(std::string("the earlier system proxy settings could not be given back"));
  }
  // A held backup is the user's: a set before this one may have left its own proxy there.
  AppProxyBackupSlot slot(app);
  const SystemRoot& root = state.system_root;
  if (Status kept = slot.keep_on_disk([&root] { return snapshot_system_proxy(root); }); !kept) {
    log_not_saved(app, kept.error());
    return unexpected(kept.error());
  }
  ProxyApplyResult result = enable_system_proxy(root, port);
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

std::optional<Result<ProxyApplyResult>> set_system_proxy_for(App app, std::uint64_t generation,
                                                             std::uint16_t port) {
  const auto turn = app.state().proxy_turns.wait();
  if (app.state().inner.lock()->generation != generation) return std::nullopt;
  return set_in_turn(app, generation, port);
}

bool give_back_system_proxy(App app, GiveBackWhen when,
                            std::optional<SerialTurns::Deadline> deadline) {
  const auto turn = app.state().proxy_turns.wait(deadline);
  if (!turn) return false;
  (void)give_back_in_turn(app, when, deadline);
  return true;
}

std::optional<SwitchedOff> switch_off_system_proxy_for(App app, std::uint64_t generation) {
  AppState& state = app.state();
  const auto turn = state.proxy_turns.wait();
  if (state.inner.lock()->generation != generation) return std::nullopt;
  const SystemRoot& root = state.system_root;
  if (!local_proxy_dead(root)) return std::nullopt;
  return SwitchedOff{system_proxy_description(root), switch_off_in_turn(app)};
}

void adopt_recovered_backup(InnerState& inner, ProxyRecovery recovered) {
  if (recovered != ProxyRecovery::kept) return;
  inner.proxy_give_back_pending = true;
  // The dead local proxy is at the configured port: the give-back puts back what is still
  // there, and leaves what the user changed since.
  inner.proxy_marked = true;
  inner.proxy_port = inner.settings.http_port;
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
    Result<ProxyApplyResult> applied = set_in_turn(app, generation, out.port);
    if (!applied) {
      out.kind = Reclaimed::Kind::not_saved;
      out.error = applied.error();
      return out;
    }
    out.kind = Reclaimed::Kind::set;
    out.applied = std::move(*applied);
    return out;
  }
  if (!tunnel) return out;
  const SystemRoot& root = state.system_root;
  out.before = system_proxy_description(root);
  Result<std::vector<std::string>> written = switch_off_in_turn(app);
  if (!written) {
    out.kind = Reclaimed::Kind::not_saved;
    out.error = written.error();
    return out;
  }
  out.kind = Reclaimed::Kind::switched_off;
  out.errors = std::move(*written);
  out.after = system_proxy_description(root);
  return out;
}

}  // namespace pavrin
