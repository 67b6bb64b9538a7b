#pragma once
// The one owner of the subscription: "subscription.bin" and the stored record change together,
// one change at a time, and only while the change's claim still holds. A later add or
// remove wins over an earlier one whatever order their downloads end in; a refresh stores
// only over the very record it started from.

#include <cstdint>
#include <functional>
#include <optional>

#include "pavrin/result.h"
#include "state/app_state.h"
#include "store/subscription.h"

namespace pavrin {

struct SubscriptionClaim {
  enum class Kind { ask, refresh };
  Kind kind = Kind::ask;
  std::uint64_t number = 0;  // the ask's number, or the version the refresh started from
};

// A new add or remove, numbered in the order asked.
[[nodiscard]] SubscriptionClaim ask_subscription_change(AppState& state);
// A refresh of the stored record; with the state mutex held.
[[nodiscard]] SubscriptionClaim refresh_claim(const InnerState& inner);

enum class SubscriptionCommit { stored, superseded };

// Seals `fresh` (none: the file goes), then in the owner's order: when the claim still holds,
// writes the file and, under the state mutex, puts `fresh` in place (the old record comes back
// in it) and runs `update`. Superseded: nothing written, nothing changed. Errors are the
// file's ("storage_keychain", "storage:…"), with the state unchanged. Any thread; blocks for
// the keychain and the write.
[[nodiscard]] Result<SubscriptionCommit> commit_subscription(
    AppState& state, SubscriptionClaim claim, std::optional<Subscription>& fresh,
    const std::function<void(InnerState&)>& update);

// The record read from "subscription.bin" at start, put in place in the owner's order only
// when nothing was stored since `claim` (a refresh claim taken before the read), so that an
// add or remove made while the keychain was slow wins. The file is not written. True when
// stored.
[[nodiscard]] bool place_stored_subscription(AppState& state, SubscriptionClaim claim,
                                             Subscription loaded);

}  // namespace pavrin
