#pragma once
// The URL standard's host parser for special schemes, reduced to what routing lists need:
// is the text a domain name, and what is its ASCII form (UTS #46 through libidn2).

#include <optional>
#include <string>
#include <string_view>

namespace pavrin {

// The ASCII form of `input` when the host parser reads it as a domain; none when it fails
// or reads it as an IPv4 or IPv6 address.
[[nodiscard]] std::optional<std::string> parse_url_domain(std::string_view input);

// A-Z to a-z; every other byte as it is.
[[nodiscard]] std::string ascii_lower(std::string_view s);

// 0 for an IPv4 address, 1 for IPv6, none otherwise (standard text forms only).
[[nodiscard]] std::optional<int> ip_address_family(const std::string& text);

}  // namespace pavrin
