#pragma once
// Where a "settings.json" that could not be read is kept: "settings.json.unreadable", then
// "settings.json.unreadable.2" and on up to kSettingsCopies names. A copy is never written over
// while a free name is left; when every name is taken the earlier ones stay (the first holds
// the user's values from before any reset) and the last name takes the newest copy.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "pavrin/result.h"

namespace pavrin {

inline constexpr std::size_t kSettingsCopies = 5;

// The name of copy `index` (0 .. kSettingsCopies - 1).
[[nodiscard]] std::string settings_copy_name(std::size_t index);

// `bytes` written to the first free name; the name used.
[[nodiscard]] Result<std::string> copy_settings_aside(const std::filesystem::path& data_dir,
                                                      std::string_view bytes);
// "settings.json" itself (a file it cannot open, a folder, a pipe) renamed to the first free
// name; the name used.
[[nodiscard]] Result<std::string> move_settings_aside(const std::filesystem::path& data_dir);

}  // namespace pavrin
