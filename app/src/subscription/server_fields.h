#pragma once
// What a server's fields are made of: its remark (flags, LTE mark, display name), its
// outbound (address, port, protocol label) and the id built from them.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pavrin/strict_json.h"

namespace pavrin {

// Two-letter codes of the regional-indicator flags in `remark`, in order; symbols are taken
// in pairs from the start and a last unpaired one is dropped.
[[nodiscard]] std::vector<std::string> flag_codes(std::string_view remark);

// The remark carries "[LTE]" in any ASCII letter case.
[[nodiscard]] bool has_lte_mark(std::string_view remark);

// The remark without flag symbols and without "[LTE]" and "[lte]", white space collapsed.
[[nodiscard]] std::string display_name(std::string_view remark);

// First 12 hex digits of SHA-256("{remark}|{address}|{port}").
[[nodiscard]] std::string server_id(std::string_view remark, std::string_view address,
                                    std::uint64_t port);

struct OutboundEndpoint {
  std::string address;
  std::uint64_t port = 0;
};

// From "settings": the first "vnext" element, else the first "servers" element, else
// "settings" itself.
[[nodiscard]] OutboundEndpoint outbound_endpoint(const Json& outbound);

// The display label of protocol, transport and security ("WS", "REALITY", "VLESS", ...).
[[nodiscard]] std::string protocol_label(const Json& outbound);

// The routing rules kept for the proxy core: objects whose "outboundTag" is "direct" or
// "block" and that have neither "inboundTag" nor "balancerTag".
[[nodiscard]] std::vector<Json> keep_direct_block_rules(std::span<const Json> rules);

}  // namespace pavrin
