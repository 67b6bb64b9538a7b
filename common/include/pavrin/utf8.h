#pragma once
// UTF-8 text from outside (child output, environment): validation, lossy decoding and
// trimming of Unicode white space.

#include <cstddef>
#include <string>
#include <string_view>

namespace pavrin {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// The width of the well-formed sequence that starts at `at` (1 to 4), or 0 when the bytes there
// start none (a stray continuation byte, a lead byte that never starts one, an overlong form, a
// surrogate, a code point above U+10FFFF, or a sequence cut short).
[[nodiscard]] std::size_t utf8_sequence_width(std::string_view bytes, std::size_t at);

// Each maximal invalid subsequence becomes one U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Drops Unicode White_Space at both ends; `text` must be valid UTF-8.
[[nodiscard]] std::string_view trim_unicode_white_space(std::string_view text);

// Splits at runs of Unicode White_Space and joins the pieces with one space, so that none is
// left at either end; `text` must be valid UTF-8.
[[nodiscard]] std::string collapse_unicode_white_space(std::string_view text);

}  // namespace pavrin
