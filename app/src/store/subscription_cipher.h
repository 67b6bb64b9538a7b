#pragma once
// Sealing "subscription.bin": AES-256-GCM under a 32-byte key kept in the user's default
// keychain. The file is "PRNM1", a 12-byte nonce, the ciphertext and the 16-byte tag.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "pavrin/keychain.h"
#include "pavrin/result.h"

namespace pavrin {

inline constexpr std::string_view kSubscriptionMagic = "PRNM1";
inline constexpr std::size_t kSubscriptionNonceBytes = 12;
inline constexpr std::size_t kSubscriptionTagBytes = 16;
inline constexpr std::size_t kSubscriptionKeyBytes = 32;

// The key item: generic password, service "net.pavrin.macos", the application's account.
[[nodiscard]] KeychainQuery subscription_key_query();

// Where the key lives: the keychain and the item.
struct SubscriptionKeyItem {
  Keychain* keychain = nullptr;
  KeychainQuery query;
  // The longest one seal or open waits for the keychain, all its calls together; zero: no
  // bound.
  std::chrono::milliseconds wait{0};
};

// The user's default keychain and subscription_key_query().
[[nodiscard]] SubscriptionKeyItem default_subscription_key();

enum class CipherMode { seal, open };

// seal: the file bytes of `bytes`, creating the key when it is missing. open: the plaintext
// of file bytes, never creating a key. None on any failure. A key item is never replaced: one
// of the wrong length is a failure, one another program adds meanwhile is the key. Creation is
// serialised in this process.
[[nodiscard]] std::optional<std::string> subscription_cipher(const SubscriptionKeyItem& key,
                                                             std::string_view bytes,
                                                             CipherMode mode);

// open, with the reason on failure ("damaged: …", "the key is not in the keychain", "the
// keychain cannot be read: …", ...), for the log.
[[nodiscard]] Result<std::string> open_subscription_bytes(const SubscriptionKeyItem& key,
                                                          std::string_view bytes);

}  // namespace pavrin
