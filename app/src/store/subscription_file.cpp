#include "store/subscription_file.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "pavrin/os_error.h"
#include "store/atomic_file.h"
#include "store/read_file.h"

namespace pavrin {

Result<std::string> seal_subscription_file(const SubscriptionKeyItem& key,
                                           const Subscription& subscription) {
  auto sealed =
      subscription_cipher(key, subscription_to_compact_json(subscription), CipherMode::seal);
  if (!sealed) return unexpected("storage_keychain");
  return std::move(*sealed);
}

Status write_subscription_file(const std::filesystem::path& data_dir,
                               const std::optional<std::string>& sealed) {
  const auto path = data_dir / kSubscriptionFileName;
  if (!sealed) {
    // unlink, not remove: a directory in the file's place is reported and left alone.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return unexpected("storage:" + os_error_text(errno));
    }
    return {};
  }
  if (auto written = write_file_atomic(path, *sealed); !written) {
    return unexpected("storage:" + written.error());
  }
  return {};
}

Status save_subscription_file(const SubscriptionKeyItem& key, const std::filesystem::path& data_dir,
                              const std::optional<Subscription>& subscription) {
  std::optional<std::string> sealed;
  if (subscription) {
    auto bytes = seal_subscription_file(key, *subscription);
    if (!bytes) return unexpected(bytes.error());
    sealed = std::move(*bytes);
  }
  return write_subscription_file(data_dir, sealed);
}

StoredSubscription read_subscription_file(const SubscriptionKeyItem& key,
                                          const std::filesystem::path& data_dir) {
  const auto path = data_dir / kSubscriptionFileName;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return {};
  // One read of the whole file.
  auto bytes = read_file(path);
  if (!bytes) return {std::nullopt, "cannot be read (" + bytes.error() + ")"};
  auto plaintext = open_subscription_bytes(key, *bytes);
  if (!plaintext) return {std::nullopt, plaintext.error()};
  auto subscription = subscription_from_text(*plaintext);
  // The reader's text may quote the record, whose link is the user's secret: not logged.
  if (!subscription) return {std::nullopt, "damaged: it does not read as a subscription"};
  return {std::move(subscription).value(), std::nullopt};
}

std::optional<Subscription> load_subscription_file(const SubscriptionKeyItem& key,
                                                   const std::filesystem::path& data_dir) {
  return read_subscription_file(key, data_dir).subscription;
}

}  // namespace pavrin
