#pragma once
// Per-application routing for the tunnel: the one validator of the `app_routes` value,
// shared by the application and the privileged helper.

#include <cstddef>

#include "pavrin/result.h"
#include "pavrin/strict_json.h"

namespace pavrin {

inline constexpr std::size_t kMaxAppRouteEntries = 256;
inline constexpr std::size_t kMaxAppRouteValueBytes = 32760;

// {"enabled": false, "entries": [], "mode": "bypass"}
[[nodiscard]] Json default_app_routes();

// The normalised value (only enabled, mode, entries; entries with kind, value and a valid
// display_path), or one of the "app_routes: ..." error texts.
[[nodiscard]] Result<Json> sanitize_app_routes(const Json& value);

}  // namespace pavrin
