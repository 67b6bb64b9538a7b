#pragma once
// The user's default keychain: generic-password items found by service and account. On a
// Mac this is the Security framework; this build keeps the items in the Secret Service
// (libsecret).

#include <optional>
#include <string>
#include <string_view>

namespace pavrin {

// A generic-password item: the class, the service and the account; nothing else is set.
struct KeychainQuery {
  std::string service;
  std::string account;
};

enum class KeychainStatus {
  ok,         // found (look-up), added, updated
  not_found,  // no item matches
  duplicate,  // add: an item with this service and account exists
  failure,    // anything else: no keychain, refused, locked
};

struct KeychainLookup {
  KeychainStatus status = KeychainStatus::failure;
  // With ok: the item's data, or none when the item came back without it.
  std::optional<std::string> data;
  // With failure: what went wrong, for the log (never the item's data).
  std::string reason;
};

class Keychain {
 public:
  virtual ~Keychain() = default;

  // The first matching item, with its data.
  [[nodiscard]] virtual KeychainLookup copy_matching(const KeychainQuery& query) = 0;
  // A new item with `data`; duplicate when one already matches.
  [[nodiscard]] virtual KeychainStatus add(const KeychainQuery& query, std::string_view data) = 0;
  // Replaces the data of every matching item; not_found when none matches.
  [[nodiscard]] virtual KeychainStatus update(const KeychainQuery& query,
                                              std::string_view data) = 0;
};

// The user's default keychain. Calls block until the keychain answers; callable from any
// thread.
[[nodiscard]] Keychain& default_keychain();

}  // namespace pavrin
