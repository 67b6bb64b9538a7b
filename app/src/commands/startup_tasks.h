#pragma once
// The one-pass tasks that setup starts: the helper check and the start-up work.

#include <asio/awaitable.hpp>

#include "commands/task_steps.h"
#include "state/app.h"

namespace pavrin {

// The helper's service object and status (an error, no helper for instance, is dropped), a
// publication, then the home location.
asio::awaitable<void> startup_helper_check(App app);

// Only when a subscription was read at start. Each step after the previous one: a connect
// when `startup_connect` (a subscription and `auto_connect`), the subscription refresh, the
// expiry notice, the latency round. Results are dropped; each step logs its own failures.
asio::awaitable<void> startup_tasks(App app, bool startup_connect, TaskSteps steps = {});

// Reads "subscription.bin" on the blocking pool, so that nothing waits for the keychain, and
// logs why a stored file did not load. A subscription read is put in place (unless an add or
// remove was stored meanwhile) and published, and the start-up work follows, with a connect
// when `auto_connect` is on. Ends the page's wait (`sub_loading`) when the read ends, or after
// `stored_subscription_wait` when it takes longer.
asio::awaitable<void> load_stored_subscription(App app, TaskSteps steps = {});

}  // namespace pavrin
