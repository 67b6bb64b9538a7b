#pragma once
// The sing-box configuration ("tun.json") built from a tunnel start request: the request's
// checks with their failure texts, and the document itself.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pavrin/result.h"
#include "pavrin/strict_json.h"

namespace pavrin::helper {

inline constexpr std::size_t kMaxDirectDomains = 1024;
inline constexpr std::size_t kMaxDirectApps = 32;
inline constexpr std::size_t kMaxListItemBytes = 4096;

// The document for `request` (the "start" object) with traffic leaving through `interface`,
// or the first failing check's text.
[[nodiscard]] Result<Json> build_tun_config(const Json& request, const std::string& interface);

// The member `name` as a list of at most `max_count` strings that pass check_list_item, or
// "invalid {name}" / "too many {name}".
[[nodiscard]] Result<std::vector<std::string>> read_string_list(const Json& request,
                                                                std::string_view name,
                                                                std::size_t max_count);

// A string of at most 4096 bytes without C0 or C1 control characters.
[[nodiscard]] bool check_list_item(const Json& item);

// Adds the per-application rule for a validated app-routes value; a disabled value leaves
// the document as it is.
void add_app_route_rules(Json& document, const Json& app_routes);

// Puts a backslash before each regular-expression special character.
[[nodiscard]] std::string regex_escape(std::string_view text);

}  // namespace pavrin::helper
