// "remove_subscription": the stored subscription goes, and with it the connection.

#include "commands/blocking_step.h"
#include "commands/command_table.h"
#include "engine/connection_stop.h"
#include "state/publish.h"
#include "state/settings_owner.h"
#include "state/snapshot.h"
#include "state/subscription_owner.h"

namespace pavrin::command {
namespace {
Result<Json> remove(App app) {
  AppState& state = app.state();
  std::optional<Subscription> none;
  // A failed removal changes nothing else; one superseded by a later add leaves that add's
  // subscription and the connection alone.
  auto committed =
      commit_subscription(state, ask_subscription_change(state), none, [](InnerState& inner) {
        inner.ping_history.clear();
        inner.settings.last_server.reset();
      });
  if (!committed) return unexpected(committed.error());
  if (*committed == SubscriptionCommit::superseded) return state_json(state);
  none.reset();  // the old record, freed outside the lock
  stop_connection(app);
  save_settings(app);
  publish_state(app);
  return state_json(state);
}

// Off the main thread: the connection's ending may wait for another operation's turn.
asio::awaitable<void> run_remove_subscription(App app, shell::CommandCall call) {
  auto step = [app] { return remove(app); };
  answer(call.reply, co_await run_blocking_step(app.runtime(), std::move(step)));
}
}  // namespace
const CommandInfo remove_subscription =
    task_command("remove_subscription", run_remove_subscription);
}  // namespace pavrin::command
