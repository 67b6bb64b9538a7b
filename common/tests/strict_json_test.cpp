#include "pavrin/strict_json.h"

#include <gtest/gtest.h>

#include <string>

namespace pavrin {
namespace {

TEST(StrictJson, AcceptsOneValueWithSurroundingWhiteSpace) {
  auto doc = parse_strict_json(" \t\r\n{\"a\": [1, 2]}\n ");
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(doc->value["a"][1], 2);
}

TEST(StrictJson, RejectsWhatIsNotExactlyOneValue) {
  for (const char* text : {"", "{} {}", "{\"a\":1", "[1,]", "{\"a\":1}x", "// c\n{}", "\"\xff\"",
                           "1e400", "nul", "\xEF\xBB\xBF{}"}) {
    EXPECT_FALSE(parse_strict_json(text).ok()) << text;
  }
}

TEST(StrictJson, RecordsRepeatedKeysPerObjectAndKeepsTheLast) {
  auto doc = parse_strict_json(R"({"a":1,"a":2,"b":{"c":1,"d":2,"c":3},"l":[{"x":1,"x":1}]})");
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(doc->value["a"], 2);
  EXPECT_EQ(doc->value["b"]["c"], 3);
  const auto& at = doc->duplicates.at;
  ASSERT_EQ(at.size(), 3u);
  EXPECT_EQ(at.at(""), std::vector<std::string>{"a"});
  EXPECT_EQ(at.at("/b"), std::vector<std::string>{"c"});
  EXPECT_EQ(at.at("/l/0"), std::vector<std::string>{"x"});
}

TEST(StrictJson, BoundsNestingDepth) {
  std::string deep(100000, '[');
  EXPECT_FALSE(parse_strict_json(deep).ok());
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(parse_strict_json(ok).ok());
}

TEST(StrictJson, SkipsOnlyACompleteByteOrderMark) {
  EXPECT_EQ(skip_utf8_bom("\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(skip_utf8_bom("\xEF\xBB"), "\xEF\xBB");
  EXPECT_EQ(skip_utf8_bom("{}"), "{}");
}

}  // namespace
}  // namespace pavrin
