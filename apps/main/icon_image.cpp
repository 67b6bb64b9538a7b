#include "icon_image.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "g_ptr.h"
#include "image_sides.h"
#include "pavrin/bundle_info.h"
#include "pavrin/unique_fd.h"

namespace pavrin::apps {
namespace {

namespace fs = std::filesystem;

bool is_bundle(const fs::path& path) {
  std::error_code ec;
  return path.extension() == ".app" && fs::is_directory(path, ec);
}

// Told the image's size before its pixels are decoded: a too large one stops the load (the
// loaders give up before they allocate the image for a size of 0 x 0), any other is decoded
// at the icon's size.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer too_large) {
  if (width <= 0 || height <= 0 || width > kMaxIconFileSide || height > kMaxIconFileSide) {
    *static_cast<bool*>(too_large) = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
    return;
  }
  gdk_pixbuf_loader_set_size(loader, kIconSize, kIconSize);
}

// The whole file, or none when it is not a regular file or holds more than kMaxIconFileBytes
// (counted as it is read: the size a file states may be 0 for one that reads as more).
std::optional<std::string> read_icon_file(const fs::path& file) {
  // Non-blocking open: a FIFO in the file's place must not hold the tool.
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > kMaxIconFileBytes) {
    return std::nullopt;
  }
  std::string bytes;
  std::array<char, 65536> piece{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    if (static_cast<std::int64_t>(bytes.size()) + n > kMaxIconFileBytes) return std::nullopt;
    bytes.append(piece.data(), static_cast<std::size_t>(n));
  }
}

// An image file at the icon's size; none when it is not an image, is larger than
// kMaxIconFileSide either way (as its container declares, or its decoder says before it
// decodes), or has more than kMaxIconFileBytes.
GObjectPtr<GdkPixbuf> load_icon_file(const fs::path& file) {
  const auto bytes = read_icon_file(file);
  if (!bytes || !image_sides_within(*bytes, static_cast<std::uint32_t>(kMaxIconFileSide)))
    return nullptr;
  bool too_large = false;
  const GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &too_large);
  constexpr std::size_t kPiece = 65536;
  bool fed = true;
  for (std::size_t at = 0; at < bytes->size() && fed && !too_large; at += kPiece) {
    const std::size_t n = std::min(kPiece, bytes->size() - at);
    fed = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes->data() + at),
                                  n, nullptr);
  }
  // Closed in every case: a loader left open complains when it goes.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
  if (!fed || !closed || too_large) return nullptr;
  GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (image == nullptr) return nullptr;
  return GObjectPtr<GdkPixbuf>(GDK_PIXBUF(g_object_ref(image)));
}

// The bundle's own image: CFBundleIconFile in Contents/Resources, its extension optional (as
// on macOS, where ".icns" is implied; a ".png" is looked for too).
GObjectPtr<GdkPixbuf> bundle_icon(const fs::path& bundle) {
  const auto name = bundle_file_name(bundle, "CFBundleIconFile");
  if (!name) return nullptr;
  const fs::path resources = bundle / "Contents" / "Resources";
  const std::array<fs::path, 3> candidates{resources / *name, resources / (*name + ".png"),
                                           resources / (*name + ".icns")};
  for (const fs::path& file : candidates) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;
    if (auto image = load_icon_file(file)) return image;
  }
  return nullptr;
}

// The icon theme's image for the file's type (GIO's file icon), or the theme's stand-in;
// none for a file that cannot be looked at.
GObjectPtr<GdkPixbuf> theme_icon(GtkIconTheme* theme, const fs::path& path) {
  const GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
  const GObjectPtr<GFileInfo> info(g_file_query_info(file.get(), G_FILE_ATTRIBUTE_STANDARD_ICON,
                                                     G_FILE_QUERY_INFO_NONE, nullptr, nullptr));
  const auto flags = static_cast<GtkIconLookupFlags>(GTK_ICON_LOOKUP_FORCE_SIZE |
                                                     GTK_ICON_LOOKUP_GENERIC_FALLBACK);
  if (!info) return nullptr;  // a file that is not there has no icon
  GObjectPtr<GtkIconInfo> found;
  if (GIcon* icon = g_file_info_get_icon(info.get())) {
    found.reset(gtk_icon_theme_lookup_by_gicon(theme, icon, kIconSize, flags));
  }
  if (!found) found.reset(gtk_icon_theme_lookup_icon(theme, "image-missing", kIconSize, flags));
  if (!found) return nullptr;
  return GObjectPtr<GdkPixbuf>(gtk_icon_info_load_icon(found.get(), nullptr));
}

}  // namespace

std::optional<std::string> icon_png(GtkIconTheme* theme, const fs::path& path) {
  GObjectPtr<GdkPixbuf> icon = is_bundle(path) ? bundle_icon(path) : nullptr;
  if (!icon) icon = theme_icon(theme, path);
  if (!icon) return std::nullopt;

  // A transparent bitmap with the icon drawn over all of it.
  const GObjectPtr<GdkPixbuf> bitmap(
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize));
  if (!bitmap) return std::nullopt;
  gdk_pixbuf_fill(bitmap.get(), 0);
  const int width = gdk_pixbuf_get_width(icon.get());
  const int height = gdk_pixbuf_get_height(icon.get());
  if (width <= 0 || height <= 0) return std::nullopt;
  gdk_pixbuf_composite(icon.get(), bitmap.get(), 0, 0, kIconSize, kIconSize, 0, 0,
                       static_cast<double>(kIconSize) / width,
                       static_cast<double>(kIconSize) / height, GDK_INTERP_BILINEAR, 255);

  gchar* raw = nullptr;
  gsize size = 0;
  if (!gdk_pixbuf_save_to_buffer(bitmap.get(), &raw, &size, "png", nullptr, nullptr)) {
    return std::nullopt;
  }
  const GMemoryPtr<gchar> png(raw);
  return std::string(png.get(), size);
}

}  // namespace pavrin::apps
