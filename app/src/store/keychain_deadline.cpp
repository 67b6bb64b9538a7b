#include "store/keychain_deadline.h"

#include <openssl/crypto.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace pavrin {
namespace {

std::atomic<std::size_t> g_in_flight{0};

// Where a call's thread leaves its answer; shared with the thread, which may outlive the caller.
template <class R>
struct Answer {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<R> value;
};

// `body` on a thread of its own; its answer, or none at the deadline.
template <class R>
std::optional<R> run_until(DeadlineKeychain::Clock::time_point deadline, std::function<R()> body) {
  if (DeadlineKeychain::Clock::now() >= deadline) return std::nullopt;
  auto answer = std::make_shared<Answer<R>>();
  ++g_in_flight;
  try {
    std::thread([answer, body = std::move(body)] {
      R value = body();
      {
        std::lock_guard lock(answer->mutex);
        answer->value = std::move(value);
      }
      answer->ready.notify_all();
      --g_in_flight;
    }).detach();
  } catch (const std::system_error&) {
    --g_in_flight;
    return std::nullopt;
  }
  std::unique_lock lock(answer->mutex);
  if (!answer->ready.wait_until(lock, deadline, [&] { return answer->value.has_value(); })) {
    return std::nullopt;
  }
  return std::move(answer->value);
}

// The data a call takes, owned by its thread and wiped when it goes: it may be a key.
struct Secret {
  std::string bytes;
  explicit Secret(std::string_view data) : bytes(data) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

const char* kNoAnswer = "the keychain did not answer in time";

}  // namespace

DeadlineKeychain::DeadlineKeychain(Keychain& inner, Clock::time_point deadline)
    : inner_(inner), deadline_(deadline) {}

KeychainLookup DeadlineKeychain::copy_matching(const KeychainQuery& query) {
  Keychain* inner = &inner_;
  auto found =
      run_until<KeychainLookup>(deadline_, [inner, query] { return inner->copy_matching(query); });
  if (!found) return {KeychainStatus::failure, std::nullopt, kNoAnswer};
  return std::move(*found);
}

KeychainStatus DeadlineKeychain::add(const KeychainQuery& query, std::string_view data) {
  return write(&Keychain::add, query, data);
}

KeychainStatus DeadlineKeychain::update(const KeychainQuery& query, std::string_view data) {
  return write(&Keychain::update, query, data);
}

KeychainStatus DeadlineKeychain::write(Write call, const KeychainQuery& query,
                                       std::string_view data) {
  Keychain* inner = &inner_;
  auto secret = std::make_shared<Secret>(data);
  return run_until<KeychainStatus>(
             deadline_,
             [inner, call, query, secret] { return (inner->*call)(query, secret->bytes); })
      .value_or(KeychainStatus::failure);
}

std::size_t keychain_calls_in_flight() {
  return g_in_flight.load();
}

}  // namespace pavrin
