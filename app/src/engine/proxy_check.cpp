#include "engine/proxy_check.h"

#include <chrono>
#include <utility>

#include "engine/system_proxy_owner.h"
#include "engine/tunnel_lease.h"
#include "macos/network.h"
#include "macos/network_text.h"
#include "state/publish.h"

namespace pavrin {
namespace {

ProxyCheck check_own_proxy(const SystemRoot& root, std::uint16_t port) {
  const ProxyStatus status = system_proxy_status(root, port);
  ProxyCheck check;
  switch (status.kind) {
    case ProxyStatus::Kind::ours:
      check.text = "ours (127.0.0.1:" + std::to_string(port) + ")";
      break;
    case ProxyStatus::Kind::foreign:
      check.text = "unexpected proxy " + status.text + "; source unknown";
      break;
    case ProxyStatus::Kind::off:
      check.text = "not set: " + status.text;
      break;
  }
  check.notice = proxy_owner_label(status);
  return check;
}

// A dead local proxy beside the tunnel, switched off in a turn of its own that reads it again:
// none when it found it gone (the next check tells what is there now).
std::optional<ProxyCheck> switch_off_dead_proxy(App app, std::uint64_t generation) {
  AppState& state = app.state();
  const std::optional<SwitchedOff> done = switch_off_system_proxy_for(app, generation);
  if (!done) return std::nullopt;
  if (!done->written) {
    // Left on without a backup on disk: the proxy still points at the dead port.
    return ProxyCheck{"unexpected proxy " + done->before + " (TUN mode)",
                      ProxyInfo{"foreign", done->before}};
  }
  log_message(state, "system proxy " + done->before +
                         " pointed to a program that is not running; switched off");
  if (!done->written->empty()) {
    log_message(state, "system proxy write errors: " + join(*done->written, "; "));
  }
  return ProxyCheck{"off (TUN mode)", std::nullopt};
}

// Beside a tunnel, in the owner's turn: another program's proxy, or none. True in `dead` when
// the proxy points at a local port where nothing listens.
ProxyCheck check_beside_tunnel(const SystemRoot& root, bool& dead) {
  dead = local_proxy_dead(root);
  if (dead) return {};
  ProxyBackup snapshot = snapshot_system_proxy(root);
  if (snapshot.enable != 0 && snapshot.server) {
    return {"unexpected proxy " + *snapshot.server + " (TUN mode)",
            ProxyInfo{"foreign", *snapshot.server}};
  }
  return {"off (TUN mode)", std::nullopt};
}

}  // namespace

std::optional<ProxyCheck> check_system_proxy(App app, std::uint64_t generation) {
  AppState& state = app.state();
  bool dead = false;
  {
    // Read in the owner's turn, so that a set or give-back under way is seen whole. A turn
    // that does not come within a tick is skipped: the next check comes soon.
    const auto turn =
        state.proxy_turns.wait(std::chrono::steady_clock::now() + state.timings.monitor_tick);
    if (!turn) return std::nullopt;
    bool ours = false;
    bool tunnel = false;
    std::uint16_t port = 0;
    {
      auto inner = state.inner.lock();
      if (inner->generation != generation) return std::nullopt;
      // A mark an earlier connection left points at a core that is gone.
      ours = inner->proxy_marked && inner->proxy_generation == generation;
      port = inner->proxy_port;
      tunnel = tunnel_held(*inner);
    }
    if (ours) return check_own_proxy(state.system_root, port);
    if (!tunnel) return std::nullopt;
    ProxyCheck check = check_beside_tunnel(state.system_root, dead);
    if (!dead) return check;
  }
  return switch_off_dead_proxy(app, generation);
}

std::vector<std::string> ProxyCheckLog::record(const std::string& text, bool changed,
                                               bool notice_present) {
  std::vector<std::string> lines;
  ++checks_;
  if (last_text_ && *last_text_ != text) {
    lines.push_back("system proxy changed: old=[" + *last_text_ + "], new=[" + text +
                    "]; modifying process unknown");
  }
  last_text_ = text;
  unchanged_ = changed ? 0 : unchanged_ + 1;
  const bool every_200th = checks_ % 200 == 0;
  const bool logged =
      checks_ == 1 || changed ||
      (notice_present ? unchanged_ < 20 || unchanged_ % 20 == 0 || every_200th : every_200th);
  if (logged) lines.push_back("proxy check #" + std::to_string(checks_) + ": " + text);
  return lines;
}

void run_proxy_check(App app, std::uint64_t generation, ProxyCheckLog& log) {
  std::optional<ProxyCheck> check = check_system_proxy(app, generation);
  if (!check) return;
  bool changed = false;
  {
    auto inner = app.state().inner.lock();
    if (inner->generation != generation) return;
    changed = inner->conn.proxy != check->notice;
    inner->conn.proxy = check->notice;
  }
  for (std::string& line : log.record(check->text, changed, check->notice.has_value())) {
    log_owned_message(app.state(), std::move(line));
  }
  if (changed) publish_state(app);
}

}  // namespace pavrin
