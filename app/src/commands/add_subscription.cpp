// "add_subscription": {url}; downloads the link with the device headers, stores it sealed,
// forgets the latency history and the last server, and answers the snapshot. A running
// connection keeps its core and server. An add or remove asked later wins over this one.

#include <optional>
#include <string>
#include <utility>

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include "commands/command_args.h"
#include "commands/command_table.h"
#include "engine/ping_round.h"
#include "engine/subscription_download.h"
#include "runtime/sleep.h"
#include "state/publish.h"
#include "state/settings_owner.h"
#include "state/snapshot.h"
#include "state/subscription_owner.h"

namespace pavrin::command {
namespace {
asio::awaitable<void> round_after_add(App app) {
  const auto pause = app.state().timings.round_after_add;
  if (pause.count() > 0) {
    co_await sleep_for(pause);
    // An exit that came during the pause starts no probe core.
    asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) co_return;
  }
  co_await ping_round(app);
}

asio::awaitable<void> run_add_subscription(App app, shell::CommandCall call) {
  auto url = CommandArgs(call.name, call.args).string("url");
  if (!url) {
    call.reply.reject(url.error());
    co_return;
  }
  AppState& state = app.state();
  const SubscriptionClaim claim = ask_subscription_change(state);

  emit_sub_step(app, "fetch");
  SubscriptionDownload fetched = co_await download_subscription(app, std::move(*url), std::nullopt);
  if (!fetched) {
    call.reply.reject(subscription_error_code(fetched.error()));
    co_return;
  }
  emit_sub_step(app, "servers");

  std::optional<Subscription> fresh = std::move(*fetched);
  const std::size_t servers = fresh->servers.size();
  auto committed = commit_subscription(state, claim, fresh, [](InnerState& inner) {
    inner.ping_history.clear();
    inner.settings.last_server.reset();
  });
  if (!committed) {
    call.reply.reject(committed.error());
    co_return;
  }
  // A later add or remove has stored: this download is dropped, the snapshot says what is.
  if (*committed == SubscriptionCommit::superseded) {
    call.reply.resolve(state_json(state));
    co_return;
  }
  save_settings(app);
  log_owned_message(state, "subscription added: " + std::to_string(servers) + " servers");
  // Answered with the published snapshot, before the round starts: its first steps (ports and
  // the probe core for every server) would delay the answer, and then the window's paint.
  publish_state(app, call.reply);
  fresh.reset();  // the old record, freed outside the lock and after the answer
  app.runtime().spawn(round_after_add(app));  // not awaited: its results come as events
}
}  // namespace
const CommandInfo add_subscription = task_command("add_subscription", run_add_subscription);
}  // namespace pavrin::command
