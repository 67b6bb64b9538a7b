#pragma once
// Reading a stored file of the data folder ("settings.json", "subscription.bin").

#include <filesystem>
#include <string>

#include "pavrin/result.h"
#include "pavrin/unique_fd.h"

namespace pavrin {

// The file opened for reading without waiting: a pipe, a device or a folder in its place is
// an error ("not a regular file (a FIFO)"), never a wait. Other errors are the system's
// description of the failure.
[[nodiscard]] Result<UniqueFd> open_stored_file(const std::filesystem::path& path);

// The file's bytes, opened as above.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace pavrin
