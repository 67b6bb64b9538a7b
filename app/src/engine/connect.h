#pragma once
// Connecting with failover: every connect of the system goes through here.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "state/app.h"

namespace pavrin {

// Tries the server, or the best of the group (after "server_unreachable" the next one, up to
// the attempt budget), and records the final failure. None on success (also when a newer
// connect or a disconnect took over), else the last attempt's error code.
asio::awaitable<std::optional<std::string>> connect_with_failover(
    App app, std::optional<std::string> server_id, std::optional<std::string> group,
    std::vector<std::string> excluded, bool from_failover_task);

// Connects that server again (none: the usual choice) after a change of mode or routing
// lists; the result reaches the page through "state" events only.
asio::awaitable<void> reconnect_task(App app, std::optional<std::string> server_id);

// "{remark} ({protocol})" of the subscription's server with that id, else the id itself.
[[nodiscard]] std::string server_label(App app, std::string_view server_id);

}  // namespace pavrin
