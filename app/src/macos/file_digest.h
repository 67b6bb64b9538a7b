#pragma once
// The SHA-256 of a program file that root is about to copy: taken from the file itself, never
// through a symbolic link, so that what the administrator script installs can be checked
// against it.

#include <filesystem>
#include <string>

#include "pavrin/result.h"

namespace pavrin {

// Lower-case hex, as `shasum -a 256` prints it. The error is the error number: ELOOP for a
// symbolic link, EINVAL for anything but a regular file.
[[nodiscard]] Result<std::string, int> regular_file_sha256(const std::filesystem::path& file);

}  // namespace pavrin
