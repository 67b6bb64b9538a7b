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

class LogSink;

// Bundles are found in a root folder and down to this many levels below it.
inline constexpr std::uint8_t kMaxBundleDepth = 3;
// The walk looks at no more folder entries than this, all its folders together: far above the
// few thousand of a full /Applications, far below what a folder anyone can write to could
// make it look at.
inline constexpr std::size_t kMaxWalkEntries = 50000;
// Nor reads more Info.plist bytes than this, all bundles together: a full /Applications
// holds a few MiB of them; libplist takes about a second for as many MiB of crafted ones.
inline constexpr std::size_t kMaxWalkPlistBytes = 16 * 1024 * 1024;

struct WalkBounds {
  std::size_t entries = kMaxWalkEntries;
  std::size_t plist_bytes = kMaxWalkPlistBytes;
};

// How a walk ended: having looked at everything, or at one of its bounds.
enum class WalkEnd { complete, entry_bound, byte_bound };

struct ApplicationFolders {
  SystemRoot root;                  // /bin/ps, /Applications and /System/Applications
  std::optional<std::string> home;  // HOME; its "Applications" folder is walked when set
};

// HOME from the environment, none when unset.
[[nodiscard]] std::optional<std::string> home_from_environment();

// "running" or "installed": an array of {"name", "path"} objects in byte order of "path",
// one per path; "Unknown application source" for any other text, or the system's error text
// when /bin/ps cannot be started. A walk of the installed ones that stops at a bound keeps
// what it found and says so in `log` (when given).
[[nodiscard]] Result<Json> collect_applications(std::string_view source,
                                                const ApplicationFolders& folders,
                                                LogSink* log = nullptr);

// Appends an entry for every application bundle in the roots and their subfolders down to
// kMaxBundleDepth (a bundle is never walked into). The roots are walked one after the other,
// each breadth first, so what a later root or a deeper folder holds cannot crowd out what an
// earlier root holds near its top. Links are followed; each real folder (by device and inode)
// is walked once, where it is first met, and again only where a later root reaches it
// shallower. Each real bundle's Info.plist is read once, however many paths lead to it; each
// path to it is listed. The walk stops at its bounds (entries looked at, Info.plist bytes
// read). Unreadable items are skipped silently.
WalkEnd scan_app_bundles(std::span<const std::filesystem::path> roots, Json& list,
                         const WalkBounds& bounds = {});

// Byte order of the "path" members (empty when missing or not a string).
[[nodiscard]] bool path_less(const Json& a, const Json& b);
// The "path" members are equal JSON values (both missing counts as equal).
[[nodiscard]] bool same_path(const Json& a, const Json& b);

}  // namespace pavrin
