#pragma once
// The subscription link: how a pasted link is normalised, and which links are accepted.

#include <optional>
#include <string>
#include <string_view>

namespace pavrin {

// Trims white space, drops every trailing "/", then one trailing "/json". This is the link
// that the subscription stores.
[[nodiscard]] std::string normalize_subscription_link(std::string_view link);

// The address to request for a normalised link ("{link}/json" with the host in its ASCII
// form), or nullopt when the link is not an absolute https URL with a host and a path longer
// than "/".
[[nodiscard]] std::optional<std::string> subscription_request_url(std::string_view normalized);

}  // namespace pavrin
