#include "image_sides.h"

#include <cstddef>

namespace pavrin::apps {
namespace {

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
constexpr std::string_view kIcnsMagic = "icns";
constexpr std::size_t kIcnsHeader = 8;  // a type (or the magic) and a length

std::uint32_t be32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// A PNG's sides from its header chunk, which comes first; false without one.
bool png_within(std::string_view png, std::uint32_t max_side) {
  // Signature, then the header chunk's length and type, then width and height.
  constexpr std::size_t kSidesEnd = 8 + 8 + 8;
  if (png.size() < kSidesEnd || png.substr(12, 4) != "IHDR") return false;
  const std::uint32_t width = be32(png, 16);
  const std::uint32_t height = be32(png, 20);
  return width <= max_side && height <= max_side;
}

}  // namespace

bool image_sides_within(std::string_view bytes, std::uint32_t max_side) {
  if (bytes.starts_with(kPngSignature)) return png_within(bytes, max_side);
  if (!bytes.starts_with(kIcnsMagic)) return true;
  if (bytes.size() < kIcnsHeader) return false;
  // Every chunk is looked at, up to the end of the file whatever the header's length says.
  std::size_t at = kIcnsHeader;
  while (at < bytes.size()) {
    if (bytes.size() - at < kIcnsHeader) return false;
    const std::uint32_t length = be32(bytes, at + 4);  // the chunk's header included
    if (length < kIcnsHeader || length > bytes.size() - at) return false;
    const std::string_view data = bytes.substr(at + kIcnsHeader, length - kIcnsHeader);
    if (data.starts_with(kPngSignature) && !png_within(data, max_side)) return false;
    at += length;
  }
  return true;
}

}  // namespace pavrin::apps
