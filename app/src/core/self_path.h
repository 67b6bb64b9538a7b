#pragma once
// The path of this process's own executable; one source file per platform.

#include <filesystem>
#include <optional>

namespace pavrin {

[[nodiscard]] std::optional<std::filesystem::path> own_executable_path();

}  // namespace pavrin
