#pragma once
// Reading the subscription service's answer headers: readable values, base64-prefixed
// texts, the traffic figures, the refresh interval and the device-limit mark.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"

namespace pavrin {

// Every byte is a tab or visible ASCII (32 to 126).
[[nodiscard]] bool is_readable_header_value(std::string_view value);

// "base64:" followed by canonical standard base64 of UTF-8 text gives that text (white
// space around the base64 ignored); broken base64 or text gives ""; other values are
// returned unchanged.
[[nodiscard]] std::string decode_base64_prefixed(std::string_view value);

struct TrafficFigures {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::uint64_t total = 0;
  std::optional<std::int64_t> expire;

  bool operator==(const TrafficFigures&) const = default;
};

// "upload=1; download=2; total=3; expire=4": unknown keys ignored, the last of a repeated key
// wins, an unparsable number gives 0 (expire: none).
[[nodiscard]] TrafficFigures parse_subscription_userinfo(std::string_view value);

inline constexpr std::uint32_t kDefaultUpdateIntervalHours = 12;

// Hours between refreshes from "profile-update-interval", 1 to 48; 12 when unparsable.
[[nodiscard]] std::uint32_t parse_update_interval(std::string_view value);

// A header whose name has "hwid" and one of "max", "reached" or "exceed", with the value
// "true" in any letter case.
[[nodiscard]] bool reports_device_limit(const HttpHeaders& headers);

// Decimal numbers as the service writes them: an optional "+" ("-" too for signed), then
// digits only, within range.
[[nodiscard]] std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);
[[nodiscard]] std::optional<std::int64_t> parse_decimal_i64(std::string_view text);

}  // namespace pavrin
