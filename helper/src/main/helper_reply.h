#pragma once
// The helper's reply lines: one compact JSON object with sorted keys and a line feed.

#include <string>
#include <string_view>

#include "pavrin/strict_json.h"

namespace pavrin::helper {

inline constexpr const char* kHelperVersion = "0.1.0";

[[nodiscard]] Json ok_reply();
[[nodiscard]] Json hello_reply();
[[nodiscard]] Json status_reply(bool kill_switch, bool running);
[[nodiscard]] Json failure_reply(std::string_view text);

[[nodiscard]] std::string reply_line(const Json& reply);

}  // namespace pavrin::helper
