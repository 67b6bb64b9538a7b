#include "pavrin/record_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace pavrin {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(RecordReaderErrors, LongTextsAreCutOnACharacterBoundary) {
  const std::string e = "\xc3\xa9";             // é
  const std::string face = "\xf0\x9f\x98\x80";  // four bytes
  struct Case {
    std::string value;
    std::string shown;
  };
  const Case cases[] = {
      {std::string(70, 'a'), std::string(64, 'a') + "..."},
      {std::string(64, 'a'), std::string(64, 'a')},
      {"a" + repeat(e, 40), "a" + repeat(e, 31) + "..."},
      {"a" + repeat(face, 17), "a" + repeat(face, 15) + "..."},
      {repeat(face, 17), repeat(face, 16) + "..."},
  };
  for (const auto& c : cases) {
    auto r = read_bool(Json(c.value));
    ASSERT_FALSE(r.ok()) << c.value;
    EXPECT_EQ(r.error(), "invalid type: string \"" + c.shown + "\", expected a boolean") << c.value;
  }
}

}  // namespace
}  // namespace pavrin
