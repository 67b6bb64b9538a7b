#include "pavrin/app_routes.h"

#include <gtest/gtest.h>

#include <string>

namespace pavrin {
namespace {

Json parse(const std::string& text) {
  return Json::parse(text);
}

std::string routes_with(const std::string& entries, bool enabled = true) {
  return std::string(R"({"enabled":)") + (enabled ? "true" : "false") +
         R"(,"mode":"bypass","entries":[)" + entries + "]}";
}

struct ErrorCase {
  const char* name;
  std::string input;
  const char* error;
};

TEST(SanitizeAppRoutes, RejectsWithTheFirstFailingCheck) {
  const std::string long_value(32761, 'a');
  const ErrorCase cases[] = {
      {"not an object", "[]", "app_routes: invalid enabled"},
      {"empty object", "{}", "app_routes: invalid enabled"},
      {"enabled not bool", R"({"enabled":1,"mode":"only","entries":[]})",
       "app_routes: invalid enabled"},
      {"mode missing", R"({"enabled":false,"entries":[]})", "app_routes: invalid mode"},
      {"mode letter case", R"({"enabled":false,"mode":"Only","entries":[]})",
       "app_routes: invalid mode"},
      {"entries missing", R"({"enabled":false,"mode":"bypass"})", "app_routes: invalid entries"},
      {"entries not array", R"({"enabled":false,"mode":"bypass","entries":{}})",
       "app_routes: invalid entries"},
      {"entry not object", routes_with("1"), "app_routes: invalid kind"},
      {"kind missing", routes_with(R"({"value":"/a"})"), "app_routes: invalid kind"},
      {"value not string", routes_with(R"({"kind":"path","value":5})"),
       "app_routes: invalid value"},
      {"only spaces", routes_with(R"({"kind":"name","value":"   "})"),
       "app_routes: invalid executable name or absolute path"},
      {"tab inside", routes_with(R"({"kind":"name","value":"a\tb"})"),
       "app_routes: invalid executable name or absolute path"},
      {"star", routes_with(R"({"kind":"path","value":"/Applications/*.app"})"),
       "app_routes: invalid executable name or absolute path"},
      {"C1 control", routes_with("{\"kind\":\"name\",\"value\":\"a\xC2\x85z\"}"),
       "app_routes: invalid executable name or absolute path"},
      {"too long", routes_with(R"({"kind":"name","value":")" + long_value + R"("})"),
       "app_routes: invalid executable name or absolute path"},
      {"forbidden char before bad kind", routes_with(R"({"kind":"Path","value":"a|b"})"),
       "app_routes: invalid executable name or absolute path"},
      {"relative path", routes_with(R"({"kind":"path","value":"bin/app"})"),
       "app_routes: invalid match type or path"},
      {"name with slash", routes_with(R"({"kind":"name","value":"a/b"})"),
       "app_routes: invalid match type or path"},
      {"name with colon", routes_with(R"({"kind":"name","value":"a:b"})"),
       "app_routes: invalid match type or path"},
      {"name with backslash", routes_with(R"({"kind":"name","value":"a\\b"})"),
       "app_routes: invalid match type or path"},
      {"kind letter case", routes_with(R"({"kind":"Path","value":"/a"})"),
       "app_routes: invalid match type or path"},
      {"enabled with no entries", routes_with(""), "app_routes: select at least one application"},
  };
  for (const auto& c : cases) {
    auto r = sanitize_app_routes(parse(c.input));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(SanitizeAppRoutes, NullGivesTheDefault) {
  auto r = sanitize_app_routes(Json(nullptr));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->dump(), R"({"enabled":false,"entries":[],"mode":"bypass"})");
  EXPECT_EQ(default_app_routes(), *r);
}

TEST(SanitizeAppRoutes, DisabledWithNoEntriesIsValid) {
  auto r = sanitize_app_routes(parse(routes_with("", false)));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->dump(), R"({"enabled":false,"entries":[],"mode":"bypass"})");
}

TEST(SanitizeAppRoutes, EntryCountLimitComesBeforeTheEntries) {
  std::string entries;
  for (int i = 0; i < 256; ++i) {
    if (i) entries += ",";
    entries += R"({"kind":"name","value":"app)" + std::to_string(i) + R"("})";
  }
  auto ok = sanitize_app_routes(parse(routes_with(entries)));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ((*ok)["entries"].size(), 256u);

  // The 257th element is not even an entry: the count is checked first.
  auto too_many = sanitize_app_routes(parse(routes_with(entries + ",42")));
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error(), "app_routes: maximum 256 entries");
}

TEST(SanitizeAppRoutes, NormalisesEntries) {
  const std::string input = R"({"enabled":true,"mode":"only","extra":1,"entries":[
    {"kind":"path","value":"  /Applications/Safari.app/Contents/MacOS/Safari \n","x":true,
     "display_path":"/Applications/Safari.app"},
    {"kind":"path","value":"/APPLICATIONS/safari.app/Contents/MacOS/SAFARI",
     "display_path":"/Other"},
    {"kind":"name","value":"/Applications/x"},
    {"kind":"name","value":"Telegram","display_path":"relative"},
    {"kind":"path","value":"/usr/bin/telegram","display_path":""},
    {"kind":"name","value":"telegram"},
    {"kind":"path","value":"/opt/app","display_path":7},
    {"kind":"name","value":"curl","display_path":"/keeps spaces "}
  ]})";
  // The third entry is invalid; take it out and check the rest.
  Json v = parse(input);
  v["entries"].erase(2);
  auto r = sanitize_app_routes(v);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(
      r->dump(),
      R"({"enabled":true,"entries":[)"
      R"({"display_path":"/Applications/Safari.app","kind":"path","value":"/Applications/Safari.app/Contents/MacOS/Safari"},)"
      R"({"kind":"name","value":"Telegram"},)"
      R"({"kind":"path","value":"/usr/bin/telegram"},)"
      R"({"kind":"path","value":"/opt/app"},)"
      R"({"display_path":"/keeps spaces ","kind":"name","value":"curl"}],"mode":"only"})");
}

TEST(SanitizeAppRoutes, TrimsUnicodeWhiteSpaceOnly) {
  // No-break space and ideographic space around the name; a zero-width joiner stays.
  auto r =
      sanitize_app_routes(parse(routes_with("{\"kind\":\"name\",\"value\":\"\xC2\xA0\xE3\x80\x80"
                                            "app\xE2\x80\x8D\xC2\xA0\"}")));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["entries"][0]["value"], "app\xE2\x80\x8D");
}

TEST(SanitizeAppRoutes, IsIdempotent) {
  auto first = sanitize_app_routes(parse(routes_with(
      R"({"kind":"path","value":" /bin/a ","display_path":"/x"},{"kind":"name","value":"b"})")));
  ASSERT_TRUE(first.ok());
  auto second = sanitize_app_routes(*first);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second);
}

}  // namespace
}  // namespace pavrin
