// "refresh_subscription": downloads the stored link again; the snapshot once it is stored, or
// at once when a newer change took its place.

#include "commands/command_table.h"
#include "engine/ping_round.h"
#include "engine/subscription_refresh.h"
#include "state/snapshot.h"

namespace pavrin::command {
namespace {
asio::awaitable<void> run_refresh_subscription(App app, shell::CommandCall call) {
  auto refreshed = co_await refresh_subscription_flow(app);
  if (!refreshed) {
    call.reply.reject(refreshed.error());
    co_return;
  }
  // Dropped for a newer change: the snapshot says what is stored.
  if (*refreshed == SubscriptionCommit::superseded) {
    call.reply.resolve(state_json(app.state()));
    co_return;
  }
  // Answered first: the round's first steps run at once on this thread.
  call.reply.resolve(state_json(app.state()));
  app.runtime().spawn(ping_round(app));  // not awaited: its results come as events
}
}  // namespace
const CommandInfo refresh_subscription =
    task_command("refresh_subscription", run_refresh_subscription);
}  // namespace pavrin::command
