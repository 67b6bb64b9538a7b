// An application bundle's Info.plist, binary or XML: the shape check, then libplist on what
// passes it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pavrin/bundle_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)pavrin::info_plist_string(bytes, "CFBundleExecutable");
  return 0;
}
