#include "store/subscription_file.h"

#include <unistd.h>

#include <cerrno>
#include <string>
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

std::optional<Subscription> load_subscription_file(const SubscriptionKeyItem& key,
                                                   const std::filesystem::path& data_dir) {
  // One read of the whole file.
  auto bytes = read_file(data_dir / kSubscriptionFileName);
  if (!bytes) return std::nullopt;
  auto plaintext = subscription_cipher(key, *bytes, CipherMode::open);
  if (!plaintext) return std::nullopt;
  auto subscription = subscription_from_text(*plaintext);
  if (!subscription) return std::nullopt;
  return std::move(subscription).value();
}

}  // namespace pavrin
