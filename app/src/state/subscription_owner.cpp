#include "state/subscription_owner.h"

#include <mutex>
#include <string>
#include <utility>

#include "store/subscription_file.h"

namespace pavrin {
namespace {

bool claim_holds(const SubscriptionTurns& turns, SubscriptionClaim claim) {
  if (claim.kind == SubscriptionClaim::Kind::refresh) return claim.number == turns.version;
  return claim.number > turns.stored_ask;
}

}  // namespace

SubscriptionClaim ask_subscription_change(AppState& state) {
  auto inner = state.inner.lock();
  return {SubscriptionClaim::Kind::ask, ++inner->subscription_turns.asked};
}

SubscriptionClaim refresh_claim(const InnerState& inner) {
  return {SubscriptionClaim::Kind::refresh, inner.subscription_turns.version};
}

Result<SubscriptionCommit> commit_subscription(AppState& state, SubscriptionClaim claim,
                                               std::optional<Subscription>& fresh,
                                               const std::function<void(InnerState&)>& update) {
  // Sealed before the owner is taken: it changes nothing shared, and the keychain's round
  // trip then holds up no other change.
  std::optional<std::string> sealed;
  if (fresh) {
    auto bytes = seal_subscription_file(state.subscription_key, *fresh);
    if (!bytes) return unexpected(bytes.error());
    sealed = std::move(*bytes);
  }

  std::lock_guard owner(state.subscription_owner);
  // Only changes made under the owner move the turns, so the answer holds until the store.
  if (!claim_holds(state.inner.lock()->subscription_turns, claim)) {
    return SubscriptionCommit::superseded;
  }
  if (Status written = write_subscription_file(state.data_dir, sealed); !written) {
    return unexpected(written.error());
  }
  auto inner = state.inner.lock();
  SubscriptionTurns& turns = inner->subscription_turns;
  ++turns.version;
  if (claim.kind == SubscriptionClaim::Kind::ask) turns.stored_ask = claim.number;
  std::swap(inner->subscription, fresh);
  // A round that is running measures the list it started with; one more follows.
  if (inner->pinging) inner->ping_again = true;
  if (update) update(*inner);
  return SubscriptionCommit::stored;
}

bool place_stored_subscription(AppState& state, SubscriptionClaim claim, Subscription loaded) {
  std::lock_guard owner(state.subscription_owner);
  auto inner = state.inner.lock();
  if (!claim_holds(inner->subscription_turns, claim)) return false;
  ++inner->subscription_turns.version;
  inner->subscription = std::move(loaded);
  return true;
}

}  // namespace pavrin
