#include "pavrin/utf8.h"

#include <algorithm>
#include <cstddef>

namespace pavrin {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at `at`, or the number of bytes that form a
// maximal invalid subpart (negative).
std::ptrdiff_t sequence_at(std::string_view s, std::size_t at) {
  const auto b = static_cast<unsigned char>(s[at]);
  if (b < 0x80) return 1;
  std::size_t width = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    width = 2;
  } else if (b == 0xE0) {
    width = 3;
    lo = 0xA0;
  } else if (b == 0xED) {
    width = 3;
    hi = 0x9F;
  } else if (b >= 0xE1 && b <= 0xEF) {
    width = 3;
  } else if (b == 0xF0) {
    width = 4;
    lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    width = 4;
  } else if (b == 0xF4) {
    width = 4;
    hi = 0x8F;
  } else {
    return -1;
  }
  std::size_t j = at + 1;
  for (std::size_t k = 1; k < width; ++k, ++j) {
    if (j >= s.size()) return -static_cast<std::ptrdiff_t>(j - at);
    const auto c = static_cast<unsigned char>(s[j]);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (c < min || c > max) return -static_cast<std::ptrdiff_t>(j - at);
  }
  return static_cast<std::ptrdiff_t>(width);
}

char32_t decode(std::string_view s, std::size_t at, std::size_t width) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  if (width == 1) return b0;
  char32_t cp = b0 & (0x7F >> width);
  for (std::size_t k = 1; k < width; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[at + k]) & 0x3F);
  }
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::size_t width_of_lead(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  return 2;
}

}  // namespace

std::size_t utf8_sequence_width(std::string_view bytes, std::size_t at) {
  const auto n = sequence_at(bytes, at);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto n = sequence_at(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto n = sequence_at(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append(kReplacement);
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t w = width_of_lead(static_cast<unsigned char>(text.front()));
    if (w > text.size() || !is_white_space(decode(text, 0, w))) break;
    text.remove_prefix(w);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::size_t w = text.size() - start;
    if (w != width_of_lead(static_cast<unsigned char>(text[start])) ||
        !is_white_space(decode(text, start, w))) {
      break;
    }
    text.remove_suffix(w);
  }
  return text;
}

std::string collapse_unicode_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t w =
        std::min(width_of_lead(static_cast<unsigned char>(text[i])), text.size() - i);
    if (is_white_space(decode(text, i, w))) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(text.substr(i, w));
    }
    i += w;
  }
  return out;
}

}  // namespace pavrin
