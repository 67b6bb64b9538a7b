#pragma once
// The applications the app-routing dialogs offer: those running now (the process table
// through /bin/ps) or those installed in the application folders (a bounded walk that reads
// each bundle's Info.plist). Blocking work: callers run it on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "pavrin/result.h"
#include "pavrin/strict_json.h"
#include "pavrin/system_path.h"

namespace pavrin {

// Bundles are found in a root folder and down to this many levels below it.
inline constexpr std::uint8_t kMaxBundleDepth = 3;
// The walk looks at no more folder entries than this, all its folders together: far above the
// few thousand of a full /Applications, far below what a folder anyone can write to could
// make it look at.
inline constexpr std::size_t kMaxWalkEntries = 50000;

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

// Appends an entry for every application bundle in the roots and their subfolders down to
// kMaxBundleDepth (a bundle is never walked into). Links are followed, and each real folder
// (by device and inode) is walked once, at the first depth it is met: folders are walked
// breadth first, so that is its shallowest. The walk ends after `max_entries` entries.
// Unreadable items are skipped silently.
void scan_app_bundles(std::span<const std::filesystem::path> roots, Json& list,
                      std::size_t max_entries = kMaxWalkEntries);

// Byte order of the "path" members (empty when missing or not a string).
[[nodiscard]] bool path_less(const Json& a, const Json& b);
// The "path" members are equal JSON values (both missing counts as equal).
[[nodiscard]] bool same_path(const Json& a, const Json& b);

}  // namespace pavrin
