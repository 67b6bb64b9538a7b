// The shape check of property lists against libplist, the reader it guards.
#include "pavrin/plist_bounds.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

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

// A binary list of the given objects (each already encoded with its marker), the first one
// its top: two-byte references, four-byte offsets.
std::string binary_plist(const std::vector<std::string>& objects) {
  std::string out = "bplist00";
  std::vector<std::uint32_t> offsets;
  for (const std::string& object : objects) {
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    out += object;
  }
  const auto table = static_cast<std::uint64_t>(out.size());
  const auto be = [&out](std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  for (std::uint32_t offset : offsets) be(offset, 4);
  out += std::string(6, '\0');
  out += '\x04';  // offset size
  out += '\x02';  // reference size
  be(objects.size(), 8);
  be(0, 8);  // the top object
  be(table, 8);
  return out;
}

// A marker of `kind` for `size` items or bytes, the size in a following integer past 14.
std::string marker(unsigned kind, std::size_t size) {
  if (size < 15) return std::string(1, static_cast<char>(kind << 4 | size));
  std::string out(1, static_cast<char>(kind << 4 | 0x0F));
  out += '\x12';  // a four-byte integer
  for (int i = 3; i >= 0; --i) out += static_cast<char>((size >> (8 * i)) & 0xFF);
  return out;
}

std::string ascii(std::string_view text) {
  return marker(0x5, text.size()) + std::string(text);
}

// An Info.plist naming its executable "x", with an array holding `references` references to
// one data object of `data_bytes`.
std::string shared_data_plist(std::size_t references, std::size_t data_bytes) {
  std::string refs;
  for (std::size_t i = 0; i < references; ++i) refs += std::string("\x00\x05", 2);
  return binary_plist({
      marker(0xD, 2) + std::string("\x00\x01\x00\x03\x00\x02\x00\x04", 8),
      ascii("CFBundleExecutable"),
      ascii("x"),
      ascii("Blob"),
      marker(0xA, references) + refs,
      marker(0x4, data_bytes) + std::string(data_bytes, 'd'),
  });
}

// libplist copies a shared object at every reference to it: a 4 MiB object referred to a
// hundred times would take 400 MiB, two thousand times 8 GiB. Counted as libplist copies,
// such a list is refused before it reads a byte; one or two references pass.
TEST(PlistBounds, SharedObjectsCountAtEveryReference) {
  constexpr std::size_t kFourMiB = 4 * 1024 * 1024;
  const struct {
    std::size_t references;
    std::size_t data_bytes;
    bool passes;
  } cases[] = {
      {1, kFourMiB, true},     {2, 3 * 1024 * 1024, true}, {100, kFourMiB, false},
      {2000, kFourMiB, false}, {2000, 1024, true},         {2000, 8 * 1024, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.references) + " references to " + std::to_string(c.data_bytes) +
                 " bytes");
    const std::string doc = shared_data_plist(c.references, c.data_bytes);
    EXPECT_EQ(plist_within_bounds(doc), c.passes);
    EXPECT_EQ(info_plist_string(doc, "CFBundleExecutable"),
              c.passes ? std::optional<std::string>("x") : std::nullopt);
  }
  // Text counts as data does; UTF-16 at the three bytes a unit can take in UTF-8.
  for (const auto& [what, object, passes] : {
           std::tuple{"ASCII", marker(0x5, 1 << 20) + std::string(1 << 20, 'a'), false},
           std::tuple{"UTF-16", marker(0x6, 1 << 19) + std::string(1 << 20, 'a'), false},
           std::tuple{"small UTF-16", marker(0x6, 1 << 10) + std::string(1 << 11, 'a'), true},
       }) {
    SCOPED_TRACE(what);
    std::string refs;
    for (int i = 0; i < 8; ++i) refs += std::string("\x00\x02", 2);
    refs += std::string("\x00\x01", 2);
    EXPECT_EQ(plist_within_bounds(binary_plist({marker(0xA, 9) + refs, object, object})), passes);
  }
}

// A binary key holding U+0000 (in UTF-16) is one libplist reads but asserts on when asked to
// copy it out: the tree's depth is taken without asking.
TEST(PlistBounds, ATreeWithANulInAKeyIsWalked) {
  const std::string doc = binary_plist({
      marker(0xD, 1) + std::string("\x00\x01\x00\x02", 4),
      marker(0x6, 3) + std::string("\0a\0\0\0b", 6),  // "a", U+0000, "b" in UTF-16
      marker(0xA, 0),
  });
  EXPECT_EQ(libplist_depth(doc), 2u);
  EXPECT_EQ(info_plist_string(doc, "CFBundleExecutable"), std::nullopt);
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
