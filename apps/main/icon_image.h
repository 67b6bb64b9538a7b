#pragma once
// One file's icon as the picker tool answers it: drawn into a 64 x 64 RGBA bitmap and encoded
// as PNG.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <gtk/gtk.h>

namespace pavrin::apps {

inline constexpr int kIconSize = 64;
// A bundle's image file wider or taller than this is not used: decoding it whole would take
// memory by the gigabyte for a file of a few KiB.
inline constexpr int kMaxIconFileSide = 4096;
// Nor is one larger than this in bytes: several of the decoders keep the whole file in memory
// before they look at it (icns, SVG), and some copy it again on the way. A bundle's own icon
// files take a few MiB at the most.
inline constexpr std::int64_t kMaxIconFileBytes = 8 * 1024 * 1024;

// The PNG bytes, or none when the icon could not be drawn or encoded. An application bundle
// gives the image its Info.plist names (CFBundleIconFile in Contents/Resources) where there
// is one (and it is no larger than kMaxIconFileSide and kMaxIconFileBytes); any other file, or a
// bundle without one, its icon from the icon theme.
[[nodiscard]] std::optional<std::string> icon_png(GtkIconTheme* theme,
                                                  const std::filesystem::path& path);

}  // namespace pavrin::apps
