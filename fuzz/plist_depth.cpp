// The shape check against the reader it guards: on every input, the nesting the check counts
// is the nesting libplist builds, and what the check lets through is never deeper than the
// bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <plist/plist.h>

#include "pavrin/plist_bounds.h"
#include "pavrin/testing/plist_depth.h"

namespace {

struct PlistFree {
  void operator()(void* node) const { plist_free(node); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool passes = pavrin::plist_within_bounds(bytes);
  const bool xml = !bytes.starts_with("bplist00");
  const std::size_t counted = xml ? pavrin::xml_plist_depth(bytes) : 0;
  // Too few bytes to reach the object or unescaping bounds: only the depth refuses. A deep
  // tree of so few bytes is still read (a few thousand levels at most), to compare.
  constexpr std::size_t kSmall = 16 * 1024;
  if (xml && size < kSmall && passes != (counted <= pavrin::kMaxPlistDepth)) std::abort();
  if (size >= kSmall && !passes) return 0;
  plist_t raw = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
  const std::unique_ptr<void, PlistFree> root(raw);
  if (!root) return 0;
  const std::size_t built = pavrin::testing::plist_tree_depth(root.get());
  if (passes && built > pavrin::kMaxPlistDepth) std::abort();
  if (xml && std::min(built, pavrin::kMaxPlistDepth + 1) != counted) std::abort();
  return 0;
}
