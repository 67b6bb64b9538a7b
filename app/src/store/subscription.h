#pragma once
// The user's subscription: its link, the account figures and the servers, with the
// compact JSON form kept (sealed) in "subscription.bin".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pavrin/result.h"
#include "pavrin/strict_json.h"

namespace pavrin {

struct Server {
  std::string id;  // 12 lower-case hex characters
  std::string remark;
  std::string name;
  std::string country;
  std::optional<std::string> exit_country;
  bool lte = false;
  std::string protocol;
  Json outbound;  // the proxy core's outbound object, as the service sent it
  bool operator==(const Server&) const = default;
};

struct SubInfo {
  std::string title;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::uint64_t total = 0;  // 0 when the service reports no allowance
  std::optional<std::int64_t> expire;
  std::optional<std::string> announce;
  std::optional<std::string> support_url;
  std::optional<std::string> web_page_url;
  std::uint32_t update_interval_h = 0;
  std::int64_t updated_at = 0;
  bool operator==(const SubInfo&) const = default;
};

struct Subscription {
  std::string url;
  SubInfo info;
  std::vector<Server> servers;
  std::vector<Json> panel_rules;
  Json dns;  // null when the service gave none
  bool operator==(const Subscription&) const = default;
};

[[nodiscard]] Subscription copy_subscription(const Subscription& s);

// No white space; record keys in record order, absent optionals as null; the keys of every
// object inside the JSON values in ascending byte order.
[[nodiscard]] std::string subscription_to_compact_json(const Subscription& s);

// The strict reader of that form: one JSON value, exact keys, unknown keys skipped, a key
// given twice rejected, the optional members may be missing or null, and the sequence forms
// of 5, 10 and 8 elements.
[[nodiscard]] Result<Subscription> subscription_from_text(std::string_view text);

}  // namespace pavrin
