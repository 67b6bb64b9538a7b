#include "commands/startup_tasks.h"

#include <optional>
#include <string>
#include <utility>

#include "commands/expiry_notice.h"
#include "commands/refresh_exit_ip.h"
#include "engine/connect.h"
#include "engine/ping_round.h"
#include "macos/helper_client.h"
#include "runtime/sleep.h"
#include "state/publish.h"
#include "state/subscription_owner.h"
#include "store/subscription_file.h"

namespace pavrin {

asio::awaitable<void> startup_helper_check(App app) {
  const HelperClientConfig* config = &app.state().helper;
  auto job = [config] { return helper_status(*config).service; };
  const ServiceInfo service = co_await app.runtime().run_blocking(std::move(job));
  app.state().inner.lock()->service = service.to_json();
  publish_state(app);
  co_await refresh_exit_ip(app);
}

asio::awaitable<void> startup_tasks(App app, bool startup_connect, TaskSteps steps) {
  if (startup_connect) {
    (void)co_await connect_with_failover(app, std::nullopt, std::nullopt, {}, false);
  }
  co_await steps.refresh_subscription(app);
  check_expiry_notice(app);
  co_await ping_round(app);
}

namespace {

// Ends the page's wait for the stored subscription; publishes when it was still waiting or when
// `changed`. The first of the read and the wait's bound ends it.
void end_subscription_wait(App app, bool changed) {
  const bool waited = std::exchange(app.state().inner.lock()->sub_loading, false);
  if (waited || changed) publish_state(app);
}

asio::awaitable<void> bound_subscription_wait(App app) {
  co_await sleep_for(app.state().timings.stored_subscription_wait);
  end_subscription_wait(app, false);
}

}  // namespace

asio::awaitable<void> load_stored_subscription(App app, TaskSteps steps) {
  AppState& state = app.state();
  const SubscriptionClaim claim = refresh_claim(*state.inner.lock());
  if (state.inner.lock()->sub_loading) app.runtime().spawn(bound_subscription_wait(app));
  auto job = [&state] { return read_subscription_file(state.subscription_key, state.data_dir); };
  StoredSubscription stored = co_await app.runtime().run_blocking(std::move(job));
  if (stored.problem) {
    log_message(state, "stored subscription not loaded, subscription.bin kept: " + *stored.problem);
  }
  const bool placed = stored.subscription &&
                      place_stored_subscription(state, claim, std::move(*stored.subscription));
  end_subscription_wait(app, placed);
  if (!placed) co_return;
  const bool startup_connect = state.inner.lock()->settings.auto_connect;
  co_await startup_tasks(app, startup_connect, steps);
}

}  // namespace pavrin
