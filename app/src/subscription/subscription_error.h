#pragma once
// The failure of a subscription download and the text callers log, return and store.

#include <cstdint>
#include <string>

namespace pavrin {

struct SubscriptionError {
  enum class Kind { kInvalidUrl, kNetwork, kHttp, kDeviceLimit, kEmpty, kParse };

  Kind kind = Kind::kInvalidUrl;
  std::string detail;        // network and parse
  std::uint16_t status = 0;  // http

  [[nodiscard]] static SubscriptionError invalid_url() { return {Kind::kInvalidUrl, {}, 0}; }
  [[nodiscard]] static SubscriptionError network(std::string text) {
    return {Kind::kNetwork, std::move(text), 0};
  }
  [[nodiscard]] static SubscriptionError http(std::uint16_t code) {
    return {Kind::kHttp, {}, code};
  }
  [[nodiscard]] static SubscriptionError device_limit() { return {Kind::kDeviceLimit, {}, 0}; }
  [[nodiscard]] static SubscriptionError empty() { return {Kind::kEmpty, {}, 0}; }
  [[nodiscard]] static SubscriptionError parse(std::string text) {
    return {Kind::kParse, std::move(text), 0};
  }

  bool operator==(const SubscriptionError&) const = default;
};

// "invalid_url", "network:{}", "http:{}", "device_limit", "empty" or "parse:{}".
[[nodiscard]] std::string subscription_error_code(const SubscriptionError& error);

}  // namespace pavrin
