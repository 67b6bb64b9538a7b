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

// The proxy notice of the connection of `generation`; false when that connection is gone.
bool store_notice(AppState& state, std::uint64_t generation, std::optional<ProxyInfo> label) {
  auto inner = state.inner.lock();
  if (inner->generation != generation) return false;
  inner->conn.proxy = std::move(label);
  return true;
}

// Mode "proxy": every active service pointed at the connection's HTTP port again.
Result<Json> set_ours_again(App app, std::uint64_t generation, const Reclaimed& done) {
  AppState& state = app.state();
  log_message(state, "user asked to set the system proxy again");
  log_proxy_apply_result(*state.log, done.port, done.applied);
  std::optional<ProxyInfo> label = proxy_owner_label(done.applied.status);
  if (!store_notice(state, generation, label)) return not_connected();
  publish_state(app);
  return reclaim_result(label);
}

// Mode "tun": every proxy of every active service switched off, a backup stored first.
Result<Json> switched_foreign_off(App app, std::uint64_t generation, const Reclaimed& done) {
  AppState& state = app.state();
  const bool ok = done.after == "off";
  std::optional<ProxyInfo> label;
  if (!ok) label = ProxyInfo{"foreign", done.after};
  const bool stored = store_notice(state, generation, label);
  if (!done.errors.empty()) {
    log_owned_message(state, "system proxy write errors: " + join(done.errors, "; "));
  }
  if (ok) {
    log_owned_message(
        state, "system proxy " + done.before + " of another program switched off by the user");
  } else {
    log_owned_message(state, "user asked to switch the system proxy " + done.before +
                                 " off, but it is still " + done.after);
  }
  if (!stored) return not_connected();
  publish_state(app);
  return reclaim_result(label);
}

}  // namespace

ReclaimStart read_reclaim_start(AppState& state) {
  return {state.inner.lock()->generation};
}

asio::awaitable<Result<Json>> reclaim_proxy_from(App app, ReclaimStart start) {
  std::optional<Reclaimed> done;
  try {
    // Which mode applies, and the port, are read in the owner's turn: a set under way for a
    // newer connection, or a disconnect, may change both before it comes.
    auto job = [app, generation = start.generation] {
      return reclaim_system_proxy(app, generation);
    };
    done = co_await app.runtime().run_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return unexpected(std::string("proxy:") + e.what());
  }
  switch (done->kind) {
    case Reclaimed::Kind::set:
      co_return set_ours_again(app, start.generation, *done);
    case Reclaimed::Kind::switched_off:
      co_return switched_foreign_off(app, start.generation, *done);
    case Reclaimed::Kind::not_saved:
      co_return unexpected("proxy:" + done->error);
    case Reclaimed::Kind::gone:
      break;
  }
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
