// The shape check of property lists against libplist, the reader it guards.
#include "pavrin/plist_bounds.h"

#include <gtest/gtest.h>

#include <string>

#include <plist/plist.h>

#include "pavrin/bundle_info.h"
#include "pavrin/testing/plist_depth.h"

namespace pavrin {
namespace {

std::size_t libplist_depth(const std::string& bytes) {
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) return 0;
  const std::size_t depth = testing::plist_tree_depth(root);
  plist_free(root);
  return depth;
}

std::string repeated(std::string_view part, std::size_t times) {
  std::string out;
  out.reserve(part.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

// An Info.plist whose "Deep" value opens `levels - 1` arrays with `open` under the top
// dictionary.
std::string nested(std::string_view open, std::size_t levels) {
  return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
         "<string>x</string><key>Deep</key>" +
         repeated(open, levels - 1) + repeated("</array>", levels - 1) + "</dict></plist>";
}

// However an array is opened, the check counts the levels libplist builds: 64 pass, 65 do
// not, and neither do the 131,000 whose tree libplist cannot free on a thread's stack.
TEST(PlistBounds, CountsLevelsAsLibplistBuildsThem) {
  const std::pair<const char*, std::string> forms[] = {
      {"plain", "<array>"},
      {"a NUL ending the name", std::string("<array\0>", 8)},
      {"an end of instruction in quotes", "<array><?x \"?></array>\" ?>"},
      {"a DOCTYPE's end in quotes", "<array><!DOCTYPE x \"></array>\" >"},
      {"a comment between", "<array><!-- </array> -->"},
      {"attributes and space", "<array a=\"/>\" >\n"},
  };
  for (const auto& [what, open] : forms) {
    SCOPED_TRACE(what);
    for (std::size_t levels : {64, 65}) {
      const std::string doc = nested(open, levels);
      ASSERT_EQ(libplist_depth(doc), levels) << "libplist reads this form otherwise";
      EXPECT_EQ(xml_plist_depth(doc), levels);
      EXPECT_EQ(plist_within_bounds(doc), levels <= kMaxPlistDepth);
      EXPECT_EQ(info_plist_string(doc, "CFBundleExecutable").has_value(), levels <= kMaxPlistDepth);
    }
    EXPECT_FALSE(plist_within_bounds(nested(open, 131000)));
  }
}

// Inputs at Info.plist's size cap that cost a naive reader the square of their length: each
// is walked once. Character references are replaced one by one, each moving the rest of the
// text, so a text of millions of them is refused.
TEST(PlistBounds, InputsAtTheSizeCapAreWalkedOnce) {
  constexpr std::size_t kCap = 8 * 1024 * 1024;
  const std::string head = "<plist><dict><key>CFBundleExecutable</key><string>x</string>";
  const std::string bad_markup = head + repeated("<!>", (kCap - head.size()) / 3);
  const std::string comments = head + "<key>k</key><array>" + repeated("<!--", kCap / 4 - 32);
  const std::string instructions = head + "<key>k</key><array>" + repeated("<?\"", kCap / 3 - 32);
  const std::string references =
      head + "<key>k</key><string>" + repeated("&amp;", kCap / 5 - 32) + "</string></dict></plist>";
  for (const std::string* doc : {&bad_markup, &comments, &instructions, &references}) {
    ASSERT_LE(doc->size(), kCap);
    (void)plist_within_bounds(*doc);
  }
  EXPECT_FALSE(plist_within_bounds(references));
  EXPECT_TRUE(plist_within_bounds(head + "<key>k</key><string>" + repeated("&amp;", 1000) +
                                  "</string></dict></plist>"));
}

}  // namespace
}  // namespace pavrin
