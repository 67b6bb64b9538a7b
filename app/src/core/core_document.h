#pragma once
// Fitting a configuration document to this machine before the core starts: every outbound
// bound to the physical interface, and the servers' own names resolved first through a
// DNS-over-HTTPS server reached directly.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pavrin {

inline constexpr std::string_view kBootstrapDnsTag = "pavrin-bootstrap-dns";

// Walks `value` for "server" and "address" texts that are host names; appends "full:NAME".
void collect_server_hosts(const nlohmann::json& value, std::vector<std::string>& out);

// The host names of every outbound that is not "dns", "blackhole" or "freedom", sorted by
// bytes, without duplicates.
[[nodiscard]] std::vector<std::string> document_server_hosts(const nlohmann::json& document);

// Binds the outbounds to `interface` and, when the servers have host names, adds the
// bootstrap DNS server and its routing rule at the front.
void adapt_core_document(nlohmann::json& document, const std::string& interface);

}  // namespace pavrin
