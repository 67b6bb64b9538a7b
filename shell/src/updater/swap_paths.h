#pragma once
// Swaps two existing paths in one system call; one source file per platform.

#include <filesystem>

namespace pavrin::shell {

// 0, or the error number of the system call.
[[nodiscard]] int swap_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether that error says this system or file system cannot swap.
[[nodiscard]] bool swap_unsupported(int error_number);

}  // namespace pavrin::shell
