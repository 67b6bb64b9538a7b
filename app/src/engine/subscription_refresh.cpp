#include "engine/subscription_refresh.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "engine/subscription_download.h"
#include "state/publish.h"

namespace pavrin {

asio::awaitable<Result<SubscriptionCommit>> refresh_subscription_flow(App app) {
  AppState& state = app.state();
  std::string url;
  std::optional<std::uint16_t> core_socks;
  SubscriptionClaim claim;
  {
    auto inner = state.inner.lock();
    if (!inner->subscription) co_return unexpected("no_subscription");
    url = inner->subscription->url;
    claim = refresh_claim(*inner);
    // Read once: a connection that starts or ends during the first download changes nothing.
    if (inner->core) core_socks = inner->core->ports.socks;
  }

  SubscriptionDownload fetched = co_await download_subscription(app, url, std::nullopt);
  if (!fetched && fetched.error().kind == SubscriptionError::Kind::kNetwork && core_socks) {
    fetched = co_await download_subscription(app, url, core_socks);
  }
  if (!fetched) {
    std::string code = subscription_error_code(fetched.error());
    log_owned_message(state, "subscription update failed: " + code);
    co_return unexpected(std::move(code));
  }

  std::optional<Subscription> fresh = std::move(*fetched);
  const std::size_t servers = fresh->servers.size();
  std::set<std::string, std::less<>> ids;
  for (const Server& server : fresh->servers) ids.insert(server.id);
  auto committed = commit_subscription(state, claim, fresh, [&](InnerState& inner) {
    std::erase_if(inner.ping_history,
                  [&](const auto& entry) { return !ids.contains(entry.first); });
  });
  if (!committed) co_return unexpected(committed.error());
  if (*committed == SubscriptionCommit::superseded) co_return *committed;
  fresh.reset();  // the old record, freed outside the lock
  log_owned_message(state, "subscription updated: " + std::to_string(servers) + " servers");
  publish_state(app);
  co_return *committed;
}

}  // namespace pavrin
