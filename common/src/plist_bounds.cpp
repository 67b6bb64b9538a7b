#include "pavrin/plist_bounds.h"

#include <algorithm>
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

// The length in an object's marker (its low four bits, or the integer object after it when
// they are all set) and where the object's contents begin; none when it cannot be read.
std::optional<std::pair<std::uint64_t, std::uint64_t>> object_length(std::string_view bytes,
                                                                     std::uint64_t at,
                                                                     std::uint64_t objects_end) {
  const auto marker = static_cast<unsigned char>(bytes[static_cast<std::size_t>(at)]);
  std::uint64_t size = marker & 0x0F;
  std::uint64_t contents_at = at + 1;
  if (size == 0x0F) {  // the size follows as an integer object
    if (contents_at >= objects_end) return std::nullopt;
    const auto int_marker =
        static_cast<unsigned char>(bytes[static_cast<std::size_t>(contents_at)]);
    if ((int_marker >> 4) != 0x1 || (int_marker & 0x0F) > 3) return std::nullopt;
    const std::size_t width = std::size_t{1} << (int_marker & 0x0F);
    const auto big = read_be(bytes, contents_at + 1, width);
    if (!big) return std::nullopt;
    size = *big;
    contents_at += 1 + width;
  }
  if (contents_at > objects_end) return std::nullopt;
  return std::pair{size, contents_at};
}

// The object table walked the way libplist reads it (every reference followed, a shared object
// once per reference), with an explicit stack instead of recursion. libplist copies a shared
// object's bytes at every reference too: they are counted as often.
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
  std::uint64_t copied = 0;  // bytes of data and text libplist makes, every copy counted
  while (!pending.empty()) {
    const auto [index, level] = pending.back();
    pending.pop_back();
    if (++visited > kMaxPlistObjects) return false;
    const auto at = read_be(bytes, *table + index * offset_size, offset_size);
    if (!at || *at >= objects_end) return false;
    const auto marker = static_cast<unsigned char>(bytes[static_cast<std::size_t>(*at)]);
    const unsigned kind = marker >> 4;
    // 0x4 data, 0x5 ASCII text, 0x6 UTF-16 text (up to three bytes a unit once UTF-8), 0x7
    // UTF-8 text: the kinds whose size libplist allocates as the marker says.
    if (kind >= 0x4 && kind <= 0x7) {
      const auto length = object_length(bytes, *at, objects_end);
      if (!length) return false;
      const std::uint64_t per_unit = kind == 0x6 ? 3 : 1;
      if (length->first > (kMaxPlistCopiedBytes - copied) / per_unit) return false;
      copied += length->first * per_unit;
      continue;
    }
    // 0xA array, 0xB ordered set, 0xC set, 0xD dictionary: the kinds that hold references.
    if (kind < 0xA || kind > 0xD) continue;
    if (level > kMaxPlistDepth) return false;
    const auto length = object_length(bytes, *at, objects_end);
    if (!length) return false;
    const auto [size, refs_at] = *length;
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

// The nesting of <array> and <dict> as libplist's XML reader builds it. Its tokenizing is
// followed step for step (a NUL ends a tag's name, quoted text inside <?...?> and
// <!DOCTYPE ...> is skipped, comments and CDATA inside text, what counts as an empty
// element): a check that reads tags any other way can be walked around. Each byte is looked
// at a bounded number of times, and the nesting is kept in stacks of our own.
class XmlWalk {
 public:
  explicit XmlWalk(std::string_view bytes) : b_(bytes) {}

  // False once the reader would nest deeper than kMaxPlistDepth, make more than
  // kMaxPlistObjects objects, or spend long on character references. Where the reader gives
  // up on a fault, the walk ends too: what it built so far is all there is.
  bool run();
  [[nodiscard]] std::size_t deepest() const { return deepest_; }

 private:
  [[nodiscard]] bool at_end() const { return pos_ >= b_.size(); }
  [[nodiscard]] std::size_t left() const { return at_end() ? 0 : b_.size() - pos_; }
  // `text` at the position, all of it inside the input.
  [[nodiscard]] bool looking_at(std::string_view text) const {
    return left() >= text.size() && b_.compare(pos_, text.size(), text) == 0;
  }
  void skip_space() {
    while (!at_end() &&
           (b_[pos_] == ' ' || b_[pos_] == '\t' || b_[pos_] == '\r' || b_[pos_] == '\n')) {
      ++pos_;
    }
  }
  void find_char(char c) {
    while (!at_end() && b_[pos_] != c) ++pos_;
  }
  // Past an opening double quote to its closing one; false at the end of the input.
  bool skip_quoted() {
    ++pos_;
    find_char('"');
    return !at_end();
  }
  void find_text(std::string_view text, bool skip_quotes);
  void find_any(std::string_view chars, bool skip_quotes);
  bool read_text(std::string_view name, std::size_t tag_len, bool skip_space_first, bool unescaped);
  bool container(char kind, bool empty);

  std::string_view b_;
  std::size_t pos_ = 0;
  std::vector<char> open_;     // open elements: 'p' plist, 'd' dict, 'a' array
  std::vector<char> parents_;  // the containers from the root down to where nodes are added
  bool root_ = false;
  bool key_ = false;
  bool has_content_ = false;  // a node since the last <plist>
  std::size_t deepest_ = 0;
  std::size_t objects_ = 0;
  std::uint64_t unescape_work_ = 0;
};

// Character references are replaced one by one, each moving the rest of its text.
constexpr std::uint64_t kMaxUnescapeWork = std::uint64_t{1} << 30;

void XmlWalk::find_text(std::string_view text, bool skip_quotes) {
  while (left() > text.size()) {
    if (looking_at(text)) return;
    if (skip_quotes && b_[pos_] == '"' && !skip_quoted()) return;
    ++pos_;
  }
}

void XmlWalk::find_any(std::string_view chars, bool skip_quotes) {
  while (!at_end()) {
    if (skip_quotes && b_[pos_] == '"' && !skip_quoted()) return;
    if (chars.find(b_[pos_]) != std::string_view::npos) return;
    ++pos_;
  }
}

// An element's text up to its closing tag, the reader's way; false where it fails.
bool XmlWalk::read_text(std::string_view name, std::size_t tag_len, bool skip_space_first,
                        bool unescaped) {
  const auto part = [&](std::size_t from, std::size_t to) {
    if (!unescaped) return;
    const std::string_view text = b_.substr(from, to - from);
    const auto refs = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '&'));
    unescape_work_ += refs * text.size();
  };
  if (skip_space_first) skip_space();
  std::size_t from = 0;
  std::size_t lt = 0;
  for (;;) {
    from = pos_;
    find_char('<');
    if (at_end()) return false;
    lt = pos_++;
    if (at_end()) return false;
    if (b_[pos_] == '/') break;
    if (b_[pos_] != '!') return false;
    ++pos_;
    if (left() < 2) return false;
    if (looking_at("--")) {
      part(from, lt);
      pos_ += 2;
      find_text("-->", false);
      if (!looking_at("-->")) return false;
      pos_ += 3;
    } else if (b_[pos_] == '[') {
      ++pos_;
      if (left() <= 8 || !looking_at("CDATA[")) return false;
      part(from, lt);
      pos_ += 6;
      find_text("]]>", false);
      if (!looking_at("]]>")) return false;
      pos_ += 3;
    } else {
      return false;
    }
  }
  ++pos_;
  // The name compared as C strings compare: it ends at its first NUL, and so may the input.
  if (left() <= tag_len) return false;
  for (std::size_t i = 0; i < tag_len; ++i) {
    const char want = i < name.size() ? name[i] : '\0';
    if (b_[pos_ + i] != want) return false;
    if (want == '\0') break;
  }
  pos_ += tag_len;
  skip_space();
  if (at_end() || b_[pos_] != '>') return false;
  ++pos_;
  part(from, lt);
  return unescape_work_ <= kMaxUnescapeWork;
}

// A new array or dictionary at the level below the current parent.
bool XmlWalk::container(char kind, bool empty) {
  deepest_ = std::max(deepest_, root_ ? parents_.size() + 1 : 1);
  if (deepest_ > kMaxPlistDepth) return false;
  if (!root_) {
    root_ = true;
    parents_.push_back(kind);  // even an empty root takes what follows
    if (!empty) open_.push_back(kind);
    return true;
  }
  if (!empty) {
    open_.push_back(kind);
    parents_.push_back(kind);
  }
  return true;
}

bool XmlWalk::run() {
  while (!at_end()) {
    skip_space();
    if (at_end()) break;
    if (b_[pos_] != '<') return true;
    ++pos_;
    if (at_end()) return true;
    if (b_[pos_] == '?') {
      find_text("?>", true);
      if (!looking_at("?>")) return true;
      pos_ += 2;
      continue;
    }
    if (b_[pos_] == '!') {
      if (left() > 3 && looking_at("!--")) {
        pos_ += 3;
        find_text("-->", false);
        if (!looking_at("-->")) return true;
        pos_ += 3;
      } else if (left() > 8 && looking_at("!DOCTYPE")) {
        pos_ += 8;
        bool subset = false;
        while (!at_end()) {
          find_any(" \t\r\n[>", true);
          if (at_end()) return true;
          if (b_[pos_] == '[') {
            subset = true;
            break;
          }
          if (b_[pos_] == '>') {
            ++pos_;
            break;
          }
          skip_space();
        }
        if (subset) {
          find_text("]>", true);
          if (!looking_at("]>")) return true;
          pos_ += 2;
        }
      } else {
        return true;
      }
      continue;
    }
    const std::size_t name_at = pos_;
    find_any(" \r\n\t<>", false);
    if (at_end()) return true;
    const std::size_t tag_len = pos_ - name_at;
    std::string_view name = b_.substr(name_at, tag_len);
    name = name.substr(0, name.find('\0'));
    if (b_[pos_] != '>') find_any("<>", true);
    if (at_end() || b_[pos_] != '>') return true;
    const bool empty = b_[pos_ - 1] == '/';
    if (empty) name = name.substr(0, std::min(name.size(), pos_ - name_at - 1));
    ++pos_;

    if (name == "plist") {
      has_content_ = false;
      if (open_.empty() && root_) return true;
      if (empty) return true;
      open_.push_back('p');
      continue;
    }
    if (name == "/plist") {
      if (!has_content_ || open_.empty() || open_.back() != 'p') return true;
      open_.pop_back();
      continue;
    }
    if (++objects_ > kMaxPlistObjects) return false;
    has_content_ = true;
    if (name.starts_with('/')) {
      if (open_.empty()) return true;
      const std::string_view open = open_.back() == 'd'   ? "dict"
                                    : open_.back() == 'a' ? "array"
                                                          : "plist";
      if (name.substr(1) != open) return true;
      open_.pop_back();
      parents_.pop_back();
      if (parents_.empty()) return true;
      key_ = false;
      continue;
    }
    if (name == "dict" || name == "array") {
      if (root_ && parents_.back() == 'd' && !key_) return true;
      if (!container(name == "dict" ? 'd' : 'a', empty)) return false;
      key_ = false;
      continue;
    }
    const bool number = name == "integer" || name == "real" || name == "data" || name == "date";
    const bool flag = name == "true" || name == "false";
    const bool text = name == "string" || name == "key";
    if (!number && !flag && !text) return true;
    bool failed = false;
    if (!empty) {
      if (!read_text(name, tag_len, !text, text)) {
        if (unescape_work_ > kMaxUnescapeWork) return false;
        // A true or false element is kept even when its closing tag is wrong.
        if (!flag) return true;
        failed = true;
      }
      if (name == "key" && !key_ && root_ && parents_.back() == 'd') {
        key_ = true;
        continue;
      }
    }
    if (!root_) return true;  // a single value: the reader is done
    if (parents_.back() == 'd' && !key_) return true;
    if (failed) return true;
    key_ = false;
  }
  return true;
}

}  // namespace

bool plist_within_bounds(std::string_view bytes) {
  if (bytes.starts_with(kBinaryMagic)) return binary_within_bounds(bytes);
  return XmlWalk(bytes).run();
}

std::size_t xml_plist_depth(std::string_view bytes) {
  XmlWalk walk(bytes);
  (void)walk.run();
  return walk.deepest();
}

}  // namespace pavrin
