#pragma once
// The one atomic file replacement: "<name>.tmp" beside the target (created 0600), written,
// flushed to the device, renamed over the target. The target is untouched on any failure, and
// a temporary file that could not be written whole is removed.
// Saves of one target path run one after the other.

#include <filesystem>
#include <string_view>

#include "pavrin/result.h"

namespace pavrin {

// The error text is the system's description of the failure.
[[nodiscard]] Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace pavrin
