// Where a stand-in finds the knobs a test leaves for it and leaves its records:
// $PAVRIN_STANDIN_STATE/<program>/. Without that variable a stand-in runs with defaults.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace standin {

// The program's state folder, or none when PAVRIN_STANDIN_STATE is unset or empty.
[[nodiscard]] std::optional<std::string> state_dir(std::string_view program);

// The bytes of the knob file `name` in the program's state folder, or none when absent.
[[nodiscard]] std::optional<std::string> read_knob(std::string_view program,
                                                   std::string_view name);

// Appends `line` and a line feed to `file` in the program's state folder (made when missing),
// in one write so that lines of concurrent runs never interleave. Nothing without a folder.
void append_line(std::string_view program, std::string_view file, std::string_view line);

}  // namespace standin
