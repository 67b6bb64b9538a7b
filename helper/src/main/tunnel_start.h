#pragma once
// The "start" command: checks, "tun.json", sing-box's check and launch under the lease.

#include <string>
#include <string_view>

#include "helper_state.h"
#include "pavrin/result.h"
#include "pavrin/strict_json.h"
#include "pavrin/system_path.h"

namespace pavrin::helper {

inline constexpr const char* kTunConfigName = "tun.json";
inline constexpr const char* kSingBoxName = "sing-box";

// True when scutil lists a connected VPN service.
[[nodiscard]] bool has_vpn_conflict(const SystemRoot& system);

// The first "en" hardware port that has its own default route, "no_physical_network", or the
// operating-system error text when networksetup or route cannot be started.
[[nodiscard]] Result<std::string> find_physical_interface(const SystemRoot& system);

// Writes the document compact to `path` (created 0600, never through a symbolic link) and
// flushes it to the device.
[[nodiscard]] Status write_tun_config(const std::string& path, const Json& document);

// "tun_config:" + text.
[[nodiscard]] std::string tun_config_error(std::string_view text);

// Runs the whole start for one connection; on launch the lease becomes this connection's.
[[nodiscard]] Status start_tunnel(const Json& request, const std::string& helper_dir,
                                  SharedHelperState& shared, TunnelLease& lease);

}  // namespace pavrin::helper
