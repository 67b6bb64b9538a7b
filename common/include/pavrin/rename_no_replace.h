#pragma once
// Moving a file or a folder to a name that must not exist yet. One implementation per
// platform, chosen in CMake.

#include <filesystem>

#include "pavrin/result.h"

namespace pavrin {

// Fails with the system's error text (EEXIST: the name is taken) and changes nothing then.
[[nodiscard]] Status rename_no_replace(const std::filesystem::path& from,
                                       const std::filesystem::path& to);

}  // namespace pavrin
