#include "pavrin/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace pavrin {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpartOnce) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xFF", kFFFD},
      {"a\xC3", "a" + kFFFD},
      {"\xE2\x82x", kFFFD + "x"},                           // truncated three-byte sequence
      {"\xF0\x9F\x98", kFFFD},                              // truncated four-byte sequence
      {"\xC0\xAF", kFFFD + kFFFD},                          // overlong
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},              // surrogate
      {"\xF0\x80\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},  // overlong four-byte
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},  // past U+10FFFF
      {"\x80\xBF", kFFFD + kFFFD},                          // lone continuation bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
  }
}

TEST(TrimUnicodeWhiteSpace, DropsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {" \t\r\n x  y \n", "x  y"},
      {"\xC2\xA0name\xE3\x80\x80", "name"},      // no-break space, ideographic space
      {"\xE2\x80\x8Bname", "\xE2\x80\x8Bname"},  // zero-width space is not white space
      {" \xC3\xA9 ", "\xC3\xA9"},
      {"\xE2\x80\xA8\x0B\x0C", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_white_space(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(CollapseUnicodeWhiteSpace, OneSpaceBetweenWordsNoneAtTheEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Berlin  1 ", "Berlin 1"},
      {"a\t\nb\xC2\xA0"
       "c\xE3\x80\x80"
       "d",
       "a b c d"},
      {"\xE2\x80\x8Bzero\xE2\x80\x8Bwidth", "\xE2\x80\x8Bzero\xE2\x80\x8Bwidth"},
      {"\xC3\xA9 \xF0\x9F\x98\x80", "\xC3\xA9 \xF0\x9F\x98\x80"},
      {" \xE2\x80\xA8 ", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(collapse_unicode_white_space(in), out) << testing::PrintToString(in);
  }
}

}  // namespace
}  // namespace pavrin
