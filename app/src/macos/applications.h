#pragma once
// The applications the app-routing dialogs offer: those running now (the process table
// through /bin/ps) or those installed in the application folders (a bounded walk that reads
// each bundle's Info.plist). Blocking work: callers run it on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "pavrin/result.h"
#include "pavrin/strict_json.h"
#include "pavrin/system_path.h"

namespace pavrin {

// Bundles are found in a root folder and down to this many levels below it.
inline constexpr std::uint8_t kMaxBundleDepth = 3;

struct ApplicationFolders {
  SystemRoot root;                  // /bin/ps, /Applications and /System/Applications
  std::optional<std::string> home;  // HOME; its "Applications" folder is walked when set
};

// HOME from the environment, none when unset.
[[nodiscard]] std::optional<std::string> home_from_environment();

// "running" or "installed": an array of {"name", "path"} objects in byte order of "path",
// one per path; "Unknown application source" for any other text, or the system's error text
// when /bin/ps cannot be started.
[[nodiscard]] Result<Json> collect_applications(std::string_view source,
                                                const ApplicationFolders& folders);

// Appends an entry for every application bundle in `folder` and its subfolders down to
// kMaxBundleDepth (a bundle is never walked into). Unreadable items are skipped silently.
void scan_app_bundles(const std::filesystem::path& folder, Json& list, std::uint8_t depth);

// Byte order of the "path" members (empty when missing or not a string).
[[nodiscard]] bool path_less(const Json& a, const Json& b);
// The "path" members are equal JSON values (both missing counts as equal).
[[nodiscard]] bool same_path(const Json& a, const Json& b);

}  // namespace pavrin
