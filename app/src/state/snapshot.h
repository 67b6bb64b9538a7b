#pragma once
// The StateSnapshot: the one JSON view of the application that the page and the tray see,
// and two small text helpers used across the application.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "state/app_state.h"

namespace pavrin {

// Takes the state mutex itself for the whole build; callers must not hold it.
[[nodiscard]] Json state_json(AppState& state);
// The same from a state the caller has locked.
[[nodiscard]] Json state_json(const AppState& state, const InnerState& inner);

// The snapshot's "conn": the connection state with the derived "protected", and "ports", the
// running core's local ports while "on" (null otherwise).
[[nodiscard]] Json conn_json(const ConnectionState& conn,
                             const std::optional<CorePorts>& ports = std::nullopt);

// The link with the secret part hidden: text up to the last "/", the last segment's first 4
// characters, six bullets and its last 4 characters; unchanged when that segment has fewer
// than 9 characters or there is no "/".
[[nodiscard]] std::string mask_subscription_url(std::string_view url);

// Ids of the servers that answer, but fewer than 75 % of their recent samples.
[[nodiscard]] Json unstable_servers(const LatencyHistory& history);

// The path as text: invalid UTF-8 becomes U+FFFD; a leading "\\?\UNC\" becomes "\\" and a
// leading "\\?\" is dropped.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// The name of the subscription's server with this id; empty when there is none.
// Takes the state mutex itself.
[[nodiscard]] std::string server_name(AppState& state, std::string_view server_id);

}  // namespace pavrin
