#include "pavrin/plist_bounds.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace pavrin {
namespace {

constexpr std::string_view kBinaryMagic = "bplist00";
constexpr std::size_t kTrailerBytes = 32;

// A big-endian unsigned number of 1 to 8 bytes at `at`; none past the end.
std::optional<std::uint64_t> read_be(std::string_view bytes, std::uint64_t at, std::size_t width) {
  if (width < 1 || width > 8 || at > bytes.size() || bytes.size() - at < width) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    v = (v << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(at) + i]);
  }
  return v;
}

// The object table walked the way libplist reads it (every reference followed, a shared object
// once per reference), with an explicit stack instead of recursion.
bool binary_within_bounds(std::string_view bytes) {
  if (bytes.size() < kBinaryMagic.size() + kTrailerBytes) return false;
  const std::size_t trailer = bytes.size() - kTrailerBytes;
  const auto offset_size = static_cast<std::size_t>(static_cast<unsigned char>(bytes[trailer + 6]));
  const auto ref_size = static_cast<std::size_t>(static_cast<unsigned char>(bytes[trailer + 7]));
  const auto count = read_be(bytes, trailer + 8, 8);
  const auto top = read_be(bytes, trailer + 16, 8);
  const auto table = read_be(bytes, trailer + 24, 8);
  if (offset_size < 1 || offset_size > 8 || ref_size < 1 || ref_size > 8 || !count || !top ||
      !table || *table > trailer || *count > (trailer - *table) / offset_size || *top >= *count) {
    return false;
  }
  const std::uint64_t objects_end = *table;  // objects lie before the offset table

  std::vector<std::pair<std::uint64_t, std::size_t>> pending{{*top, 1}};  // object, its level
  std::size_t visited = 0;
  while (!pending.empty()) {
    const auto [index, level] = pending.back();
    pending.pop_back();
    if (++visited > kMaxPlistObjects) return false;
    const auto at = read_be(bytes, *table + index * offset_size, offset_size);
    if (!at || *at >= objects_end) return false;
    const auto marker = static_cast<unsigned char>(bytes[static_cast<std::size_t>(*at)]);
    const unsigned kind = marker >> 4;
    // 0xA array, 0xB ordered set, 0xC set, 0xD dictionary: the kinds that hold references.
    if (kind < 0xA || kind > 0xD) continue;
    if (level > kMaxPlistDepth) return false;
    std::uint64_t size = marker & 0x0F;
    std::uint64_t refs_at = *at + 1;
    if (size == 0x0F) {  // the size follows as an integer object
      if (refs_at >= objects_end) return false;
      const auto int_marker = static_cast<unsigned char>(bytes[static_cast<std::size_t>(refs_at)]);
      if ((int_marker >> 4) != 0x1 || (int_marker & 0x0F) > 3) return false;
      const std::size_t width = std::size_t{1} << (int_marker & 0x0F);
      const auto big = read_be(bytes, refs_at + 1, width);
      if (!big) return false;
      size = *big;
      refs_at += 1 + width;
    }
    if (refs_at > objects_end) return false;
    const std::uint64_t room = (objects_end - refs_at) / ref_size;
    const std::uint64_t per_entry = kind == 0xD ? 2 : 1;  // a key and a value
    if (size > room / per_entry) return false;
    const std::uint64_t refs = size * per_entry;
    // Every reference is visited later: refuse now rather than hold them all.
    if (refs > kMaxPlistObjects - visited - pending.size()) return false;
    for (std::uint64_t i = 0; i < refs; ++i) {
      const auto ref = read_be(bytes, refs_at + i * ref_size, ref_size);
      if (!ref || *ref >= *count) return false;
      pending.emplace_back(*ref, level + 1);
    }
  }
  return true;
}

bool is_name_end(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '<' || c == '>' || c == '/';
}

// Where the markup that starts at `at` ("<!--", "<![CDATA[", "<?", "<!DOCTYPE ...") ends at the
// latest, whichever way a reader takes it.
std::size_t special_end(std::string_view bytes, std::size_t at) {
  const std::string_view rest = bytes.substr(at);
  std::string_view close = ">";
  if (rest.starts_with("<!--")) {
    close = "-->";
  } else if (rest.starts_with("<![CDATA[")) {
    close = "]]>";
  } else if (rest.starts_with("<?")) {
    close = "?>";
  } else {
    const auto bracket = rest.find('[');
    if (bracket != std::string_view::npos && bracket < rest.find('>')) close = "]>";
  }
  const auto end = bytes.find(close, at + 2);
  return end == std::string_view::npos ? bytes.size() : end + close.size();
}

// Counts the nesting of <array> and <dict> over the whole text. Erring high only refuses odd
// files, erring low would let a deep one through: every opening tag counts, also inside
// comments and the like, while a closing tag counts only outside them.
bool xml_within_bounds(std::string_view bytes) {
  std::size_t depth = 0;
  std::size_t objects = 0;
  std::size_t quiet_until = 0;  // closing tags before this are inside a comment or the like
  for (std::size_t lt = bytes.find('<'); lt != std::string_view::npos;
       lt = bytes.find('<', lt + 1)) {
    if (lt + 1 < bytes.size() && (bytes[lt + 1] == '!' || bytes[lt + 1] == '?')) {
      // One nested in another ends with it; searching again would cost the square.
      if (lt >= quiet_until) quiet_until = special_end(bytes, lt);
      continue;
    }
    const bool closing = lt + 1 < bytes.size() && bytes[lt + 1] == '/';
    const std::size_t name_at = lt + (closing ? 2 : 1);
    std::size_t name_end = name_at;
    while (name_end < bytes.size() && !is_name_end(bytes[name_end])) ++name_end;
    const std::string_view name = bytes.substr(name_at, name_end - name_at);
    const bool container = name == "array" || name == "dict";
    if (closing) {
      if (container && depth > 0 && lt >= quiet_until) --depth;
      continue;
    }
    if (name != "plist" && ++objects > kMaxPlistObjects) return false;
    if (!container) continue;
    // Up to the next "<" only, so that a run of unclosed tags is read once.
    const auto gt = bytes.find_first_of("<>", name_end);
    const bool empty = gt != std::string_view::npos && bytes[gt] == '>' && bytes[gt - 1] == '/';
    if (!empty && ++depth > kMaxPlistDepth) return false;
  }
  return true;
}

}  // namespace

bool plist_within_bounds(std::string_view bytes) {
  if (bytes.starts_with(kBinaryMagic)) return binary_within_bounds(bytes);
  return xml_within_bounds(bytes);
}

}  // namespace pavrin
