#pragma once
// Downloading the stored subscription again and, on success, storing and publishing it.

#include <asio/awaitable.hpp>

#include "pavrin/result.h"
#include "state/app.h"
#include "state/subscription_owner.h"

namespace pavrin {

// A direct download of the stored link; when it fails with a network error while a connection
// holds a core, once more through that core's SOCKS port. Success stores the new record, keeps
// the latency history of the servers that remain, logs and publishes. Errors:
// "no_subscription", the download's text (logged as "subscription update failed: {}"), or the
// storage error of "subscription.bin" (state unchanged). A download that ends after an add,
// a remove or another refresh has stored is dropped: superseded, nothing changed. Any task on
// the runtime.
asio::awaitable<Result<SubscriptionCommit>> refresh_subscription_flow(App app);

}  // namespace pavrin
