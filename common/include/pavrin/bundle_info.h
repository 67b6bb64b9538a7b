#pragma once
// What an application bundle's Contents/Info.plist says about it, read in its binary or XML
// form. Shared by the application's listing and the picker tool.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pavrin {

// Info.plist files are a few KiB; anything past this is not one.
inline constexpr std::size_t kMaxInfoPlistBytes = 8 * 1024 * 1024;

// The bytes of the bundle's Contents/Info.plist when it is a regular file of at most
// `max_bytes` (and kMaxInfoPlistBytes); never more than that is read, whatever its size says.
// `too_large`, when given, tells whether the file held more.
[[nodiscard]] std::optional<std::string> read_bundle_info(
    const std::filesystem::path& bundle, std::size_t max_bytes = kMaxInfoPlistBytes,
    bool* too_large = nullptr);

// The string under `key` in the top-level dictionary of a property list's bytes; none when
// they do not parse, hold no such string, or nest too deep or too large (plist_bounds.h).
[[nodiscard]] std::optional<std::string> info_plist_string(std::string_view bytes,
                                                           std::string_view key);

// The string under `key` in the top-level dictionary of the bundle's Contents/Info.plist;
// none when the file cannot be read or parsed, or holds no such string.
[[nodiscard]] std::optional<std::string> bundle_info_string(const std::filesystem::path& bundle,
                                                            std::string_view key);

// info_plist_string, when the value is a plain file name: one with a slash, "." or ".."
// would point outside the bundle folder that the file is looked up in.
[[nodiscard]] std::optional<std::string> info_plist_file_name(std::string_view bytes,
                                                              std::string_view key);

// The same, read from the bundle's Contents/Info.plist.
[[nodiscard]] std::optional<std::string> bundle_file_name(const std::filesystem::path& bundle,
                                                          std::string_view key);

// The name of the bundle's executable in Contents/MacOS (CFBundleExecutable).
[[nodiscard]] inline std::optional<std::string> bundle_executable(
    const std::filesystem::path& bundle) {
  return bundle_file_name(bundle, "CFBundleExecutable");
}

}  // namespace pavrin
