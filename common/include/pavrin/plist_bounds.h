#pragma once
// A look at a property list's shape before libplist parses it: libplist recurses once per
// nesting level and, in the binary form, re-reads a shared object at every reference to it, so
// a deep or cleverly shared list from a bundle anyone can drop in ~/Applications would exhaust
// its stack or its time. An Info.plist is a few levels deep and a few thousand objects large.

#include <cstddef>
#include <string_view>

namespace pavrin {

inline constexpr std::size_t kMaxPlistDepth = 64;
// Objects visited, a shared one once per reference (as libplist reads it).
inline constexpr std::size_t kMaxPlistObjects = 131072;
// Bytes of data and text libplist copies out of a binary list, a shared object once per
// reference: a few MiB of file cannot make it allocate hundreds.
inline constexpr std::size_t kMaxPlistCopiedBytes = 8 * 1024 * 1024;

// True when the bytes, in the form libplist would read them (binary when they begin with
// "bplist00", XML otherwise), nest arrays and dictionaries no deeper than kMaxPlistDepth and
// hold no more than kMaxPlistObjects objects (nor, binary, kMaxPlistCopiedBytes of data and
// text). A binary list whose tables cannot be walked is refused too; it would not parse anyway.
[[nodiscard]] bool plist_within_bounds(std::string_view bytes);

// How deep libplist nests arrays and dictionaries reading these bytes as XML, also when it
// gives up part way (what it built is freed level by level all the same); counting stops
// past kMaxPlistDepth.
[[nodiscard]] std::size_t xml_plist_depth(std::string_view bytes);

}  // namespace pavrin
