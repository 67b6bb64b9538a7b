#pragma once
// Reading a whole stored file ("settings.json", "subscription.bin").

#include <filesystem>
#include <string>

#include "pavrin/result.h"

namespace pavrin {

// The file's bytes; only a regular file is read (a directory or a pipe in its place is an
// error, never a wait). The error text is the system's description of the failure.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace pavrin
