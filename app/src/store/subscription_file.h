#pragma once
// "subscription.bin" in the data directory: the sealed compact JSON of the subscription.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pavrin/result.h"
#include "store/subscription.h"
#include "store/subscription_cipher.h"

namespace pavrin {

inline constexpr std::string_view kSubscriptionFileName = "subscription.bin";

// Writes the subscription, or removes the file when there is none (a missing file is fine).
// Errors: "storage_keychain" when sealing fails, "storage:" and the system's description of
// a file error. The old file stays whole until the new one replaces it.
[[nodiscard]] Status save_subscription_file(const SubscriptionKeyItem& key,
                                            const std::filesystem::path& data_dir,
                                            const std::optional<Subscription>& subscription);

// The two steps of a save, for a caller that orders the writes itself: the file's bytes
// ("storage_keychain" when sealing fails), then the write, or the removal without bytes.
[[nodiscard]] Result<std::string> seal_subscription_file(const SubscriptionKeyItem& key,
                                                         const Subscription& subscription);
[[nodiscard]] Status write_subscription_file(const std::filesystem::path& data_dir,
                                             const std::optional<std::string>& sealed);

// The stored subscription as a start reads it. The file is left as it is.
struct StoredSubscription {
  std::optional<Subscription> subscription;
  // Why a file that is there did not load (damaged, no keychain, a locked one, no key).
  std::optional<std::string> problem;
};
[[nodiscard]] StoredSubscription read_subscription_file(const SubscriptionKeyItem& key,
                                                        const std::filesystem::path& data_dir);

// The same, the subscription only: none when the file is missing or does not load.
[[nodiscard]] std::optional<Subscription> load_subscription_file(
    const SubscriptionKeyItem& key, const std::filesystem::path& data_dir);

}  // namespace pavrin
