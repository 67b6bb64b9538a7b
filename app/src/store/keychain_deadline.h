#pragma once
// The keychain calls of one operation (a seal, an open), all ended by one deadline: a keyring
// that never answers fails the operation at the deadline, however many calls it makes and
// whatever other call still waits for the keyring. Each call runs on a thread of its own; the
// caller waits for it until the deadline, and a call that has not answered by then is a
// failure and is left to end by itself.

#include <chrono>
#include <cstddef>
#include <string_view>

#include "pavrin/keychain.h"

namespace pavrin {

class DeadlineKeychain final : public Keychain {
 public:
  using Clock = std::chrono::steady_clock;

  // `inner` must outlive every call made through this, the abandoned ones included (the
  // user's keychain does).
  DeadlineKeychain(Keychain& inner, Clock::time_point deadline);

  [[nodiscard]] KeychainLookup copy_matching(const KeychainQuery& query) override;
  [[nodiscard]] KeychainStatus add(const KeychainQuery& query, std::string_view data) override;
  [[nodiscard]] KeychainStatus update(const KeychainQuery& query, std::string_view data) override;

  [[nodiscard]] Clock::time_point deadline() const { return deadline_; }

 private:
  using Write = KeychainStatus (Keychain::*)(const KeychainQuery&, std::string_view);
  [[nodiscard]] KeychainStatus write(Write call, const KeychainQuery& query, std::string_view data);

  Keychain& inner_;
  Clock::time_point deadline_;
};

// Calls that have not ended yet, the abandoned ones included (for tests, which must not end
// their keychain before them).
[[nodiscard]] std::size_t keychain_calls_in_flight();

}  // namespace pavrin
