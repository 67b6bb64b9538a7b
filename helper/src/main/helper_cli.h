#pragma once
// The command line of pavrin-helper: "daemon", "watch", "--version", "--test-config".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pavrin::helper {

// Decimal with an optional "+"; anything else, or an overflow, gives 0.
[[nodiscard]] std::uint32_t parse_id_argument(std::string_view text);

// Decimal with an optional "+" or "-"; none when invalid or out of range.
[[nodiscard]] std::optional<std::int32_t> parse_pid_argument(std::string_view text);

// The sample tunnel configuration of "--test-config", one line.
[[nodiscard]] std::string test_config_line();

void print_version();
void print_test_config();

// The program body: runs the mode, writes a failure to standard error, gives the exit status.
[[nodiscard]] int run_helper(const std::vector<std::string>& args);

}  // namespace pavrin::helper
