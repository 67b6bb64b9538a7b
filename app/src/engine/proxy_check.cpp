#include "engine/proxy_check.h"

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

ProxyCheck check_beside_tunnel(App app, std::uint64_t generation) {
  AppState& state = app.state();
  const SystemRoot& root = state.system_root;
  if (local_proxy_dead(root)) {
    const std::string description = system_proxy_description(root);
    const std::vector<std::string> errors =
        switch_off_system_proxy_for(app, generation).value_or(std::vector<std::string>{});
    log_message(state, "system proxy " + description +
                           " pointed to a program that is not running; switched off");
    if (!errors.empty()) log_message(state, "system proxy write errors: " + join(errors, "; "));
    return {"off (TUN mode)", std::nullopt};
  }
  ProxyBackup snapshot = snapshot_system_proxy(root);
  if (snapshot.enable != 0 && snapshot.server) {
    return {"unexpected proxy " + *snapshot.server + " (TUN mode)",
            ProxyInfo{"foreign", *snapshot.server}};
  }
  return {"off (TUN mode)", std::nullopt};
}

}  // namespace

std::optional<ProxyCheck> check_system_proxy(App app) {
  bool marked = false;
  std::uint16_t port = 0;
  bool tunnel = false;
  std::uint64_t generation = 0;
  {
    auto inner = app.state().inner.lock();
    marked = inner->proxy_marked;
    port = inner->proxy_port;
    tunnel = tunnel_held(*inner);
    generation = inner->generation;
  }
  if (marked) return check_own_proxy(app.state().system_root, port);
  if (tunnel) return check_beside_tunnel(app, generation);
  return std::nullopt;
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
  {
    auto inner = app.state().inner.lock();
    if (inner->generation != generation) return;
  }
  std::optional<ProxyCheck> check = check_system_proxy(app);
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
