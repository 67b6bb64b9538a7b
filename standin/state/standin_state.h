// Where a stand-in finds the knobs a test leaves for it and leaves its records:
// $PAVRIN_STANDIN_STATE/<program>/. Without that variable a stand-in runs with defaults.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

// The program's state folder, or none when PAVRIN_STANDIN_STATE is unset or empty.
[[nodiscard]] std::optional<std::string> state_dir(std::string_view program);

// The bytes of the knob file `name` in the program's state folder, or none when absent.
[[nodiscard]] std::optional<std::string> read_knob(std::string_view program, std::string_view name);

// Appends `line` and a line feed to `file` in the program's state folder (made when missing),
// in one write so that lines of concurrent runs never interleave. Nothing without a folder.
void append_line(std::string_view program, std::string_view file, std::string_view line);

// What a stand-in keeps of its own environment when it starts a program with a fresh one (as
// launchd and an administrator shell do): PAVRIN_STANDIN_STATE and the sanitizers' options,
// so that a test build's program reports as it does anywhere else. "NAME=value" entries.
[[nodiscard]] std::vector<std::string> kept_environment();

}  // namespace standin
