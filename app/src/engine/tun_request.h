#pragma once
// What a tunnel start tells the helper besides the SOCKS port: the servers' host names and
// the programs whose traffic stays outside the tunnel, and whether a start changes anything.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "macos/helper_client.h"
#include "state/app_state.h"

namespace pavrin {

// Every "address" text in `value` that is no IP address and holds a ".", in small letters.
void collect_address_hosts(const Json& value, std::vector<std::string>& hosts);

// The host names of all servers of the subscription, sorted and without repeats. Called with
// the state mutex held.
[[nodiscard]] std::vector<std::string> collect_direct_domains(const InnerState& inner);

// The application's own executable (when known), then the core's.
[[nodiscard]] std::vector<std::string> collect_direct_apps(
    const std::optional<std::filesystem::path>& own_executable,
    const std::filesystem::path& core_executable);

// No previous request, or any member differs.
[[nodiscard]] bool tun_request_differs(const TunStartRequest* previous,
                                       const TunStartRequest& next);

}  // namespace pavrin
