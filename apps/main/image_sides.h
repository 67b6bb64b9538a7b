#pragma once
// A look into an image file before any decoder sees it, for the sizes it declares. The
// decoders say an image's size before they allocate it, all but one: the icns loader decodes
// each PNG it holds whole before it says anything, so a 1 MiB icns holding a 16384 x 16384
// PNG takes 1 GiB.

#include <cstdint>
#include <string_view>

namespace pavrin::apps {

// False when the bytes, read as a PNG or an icns file (each PNG among its chunks), declare an
// image wider or taller than `max_side`, or when their chunks cannot be walked (no decoder
// would read them). Bytes in any other form pass: their decoders say the size first.
[[nodiscard]] bool image_sides_within(std::string_view bytes, std::uint32_t max_side);

}  // namespace pavrin::apps
