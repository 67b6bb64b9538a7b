// "reclaim_proxy": no arguments; a ReclaimResult, or "not_connected".

#include "commands/reclaim_proxy.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/command_table.h"
#include "engine/system_proxy_owner.h"
#include "macos/network.h"
#include "macos/network_text.h"
#include "state/publish.h"

namespace pavrin {
namespace {

constexpr std::string_view kNotConnected = "not_connected";

Unexpected<std::string> not_connected() {
  return unexpected(std::string(kNotConnected));
}

// {addr, code, kind, ok}: ok exactly when the requested state was reached.
Json reclaim_result(const std::optional<ProxyInfo>& label) {
  return Json{{"addr", label && label->addr ? Json(*label->addr) : Json(nullptr)},
              {"code", nullptr},
              {"kind", label ? Json(label->kind) : Json(nullptr)},
              {"ok", !label.has_value()}};
}

bool current(AppState& state, std::uint64_t generation) {
  return state.inner.lock()->generation == generation;
}

// The proxy notice of the connection of `generation`; false when that connection is gone.
bool store_notice(AppState& state, std::uint64_t generation, std::optional<ProxyInfo> label) {
  auto inner = state.inner.lock();
  if (inner->generation != generation) return false;
  inner->conn.proxy = std::move(label);
  return true;
}

// Mode "proxy": every active service pointed at the connection's HTTP port again.
asio::awaitable<Result<Json>> set_ours_again(App app, std::uint16_t port,
                                             std::uint64_t generation) {
  AppState& state = app.state();
  std::optional<ProxyApplyResult> applied;
  try {
    // A disconnect meanwhile gave the proxy back: pointing it at the ended core would leave
    // the Mac without a working proxy, so the owner checks the connection in its turn.
    auto job = [app, port, generation] { return set_system_proxy_for(app, generation, port); };
    applied = co_await app.runtime().run_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return unexpected(std::string("proxy:") + e.what());
  }
  if (!applied) co_return not_connected();
  log_message(state, "user asked to set the system proxy again");
  log_proxy_apply_result(*state.log, port, *applied);
  std::optional<ProxyInfo> label = proxy_owner_label(applied->status);
  if (!store_notice(state, generation, label)) co_return not_connected();
  publish_state(app);
  co_return reclaim_result(label);
}

struct SwitchedOff {
  std::string before;
  std::string after;
  std::vector<std::string> errors;
};

// Mode "tun": every proxy of every active service switched off, a backup stored first.
asio::awaitable<Result<Json>> switch_foreign_off(App app, std::uint64_t generation) {
  AppState& state = app.state();
  std::optional<SwitchedOff> done;
  try {
    auto job = [app, generation]() -> std::optional<SwitchedOff> {
      if (!current(app.state(), generation)) return std::nullopt;
      const SystemRoot& root = app.state().system_root;
      SwitchedOff s;
      s.before = system_proxy_description(root);
      auto errors = switch_off_system_proxy_for(app, generation);
      if (!errors) return std::nullopt;
      s.errors = std::move(*errors);
      s.after = system_proxy_description(root);
      return s;
    };
    done = co_await app.runtime().run_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return unexpected(std::string("proxy:") + e.what());
  }
  if (!done) co_return not_connected();
  const bool ok = done->after == "off";
  std::optional<ProxyInfo> label;
  if (!ok) label = ProxyInfo{"foreign", done->after};
  const bool stored = store_notice(state, generation, label);
  if (!done->errors.empty()) {
    log_owned_message(state, "system proxy write errors: " + join(done->errors, "; "));
  }
  if (ok) {
    log_owned_message(
        state, "system proxy " + done->before + " of another program switched off by the user");
  } else {
    log_owned_message(state, "user asked to switch the system proxy " + done->before +
                                 " off, but it is still " + done->after);
  }
  if (!stored) co_return not_connected();
  publish_state(app);
  co_return reclaim_result(label);
}

}  // namespace

ReclaimStart read_reclaim_start(AppState& state) {
  auto inner = state.inner.lock();
  return {inner->proxy_marked, inner->proxy_port, inner->tun_session.has_value(),
          inner->generation};
}

asio::awaitable<Result<Json>> reclaim_proxy_from(App app, ReclaimStart start) {
  if (start.marked) co_return co_await set_ours_again(app, start.port, start.generation);
  if (start.tunnel) co_return co_await switch_foreign_off(app, start.generation);
  co_return not_connected();
}

namespace command {
namespace {
asio::awaitable<void> run_reclaim_proxy(App app, shell::CommandCall call) {
  const ReclaimStart start = read_reclaim_start(app.state());
  Result<Json> result = co_await reclaim_proxy_from(app, start);
  answer(call.reply, result);
}
}  // namespace
const CommandInfo reclaim_proxy = task_command("reclaim_proxy", run_reclaim_proxy);
}  // namespace command
}  // namespace pavrin
