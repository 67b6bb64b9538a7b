#pragma once
// Serving one connection of the helper protocol.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "helper_state.h"
#include "pavrin/strict_json.h"
#include "pavrin/unique_fd.h"

namespace pavrin::helper {

// JSON nested deeper than this counts as invalid.
inline constexpr std::size_t kMaxRequestDepth = 127;

// Serves `connection` until it ends: refuses any peer but the served user without a byte
// read or written, answers request lines in order, releases the connection's lease and
// closes it.
void handle_client(UniqueFd connection, uid_t served_uid, const std::string& helper_dir,
                   SharedHelperState& shared);

// The reply to one request line.
[[nodiscard]] Json answer_request(std::string_view line, const std::string& helper_dir,
                                  SharedHelperState& shared, TunnelLease& lease);

}  // namespace pavrin::helper
