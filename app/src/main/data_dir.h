#pragma once
// The per-user data directory: the user's Application Support folder joined with the
// application's identifier.

#include <filesystem>
#include <string_view>

#include "pavrin/result.h"

namespace pavrin {

// "$HOME/Library/Application Support/<identifier>"; HOME from the environment, else the
// user database.
[[nodiscard]] Result<std::filesystem::path> resolve_data_dir(std::string_view identifier);

}  // namespace pavrin
