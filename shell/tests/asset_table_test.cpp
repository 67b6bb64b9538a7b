#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "pavrin/shell/asset_table.h"
#include "pavrin/ui/interface.h"

namespace pavrin::shell {
const AssetTable& test_page_files();
}

namespace {

using pavrin::shell::AssetTable;
using pavrin::shell::find_asset;
using pavrin::shell::load_asset;

// Paths one character away from `path`: each byte changed, one byte more, one byte less.
std::vector<std::string> neighbours(const std::string& path) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    std::string v = path;
    v[i] = v[i] == 'a' ? 'b' : 'a';
    out.push_back(v);
    v = path;
    v[i] = static_cast<char>(v[i] ^ 0x20);  // letter case, or another character
    out.push_back(v);
  }
  out.push_back(path + "x");
  out.push_back(path.substr(0, path.size() - 1));
  out.push_back(path.substr(1));  // the same path without its leading '/'
  return out;
}

void walk(const AssetTable& table) {
  ASSERT_FALSE(table.entries.empty());
  EXPECT_EQ(table.displacements.size(), (table.entries.size() + 4) / 5);
  std::set<std::string> paths;
  for (const auto& e : table.entries) paths.emplace(e.path);
  ASSERT_EQ(paths.size(), table.entries.size());
  for (const auto& e : table.entries) {
    const std::string path(e.path);
    EXPECT_EQ(find_asset(table, path), &e) << path;
    for (const std::string& v : neighbours(path)) {
      if (v == path) continue;
      const auto* hit = find_asset(table, v);
      // Only another file stored under exactly that path may answer.
      if (paths.count(v) != 0) {
        ASSERT_NE(hit, nullptr) << v;
        EXPECT_EQ(hit->path, v);
      } else {
        EXPECT_EQ(hit, nullptr) << v << " found " << (hit ? hit->path : "");
      }
    }
    auto asset = load_asset(table, path);
    ASSERT_TRUE(asset.has_value()) << path;
    EXPECT_EQ(asset->bytes.size(), e.size) << path;
  }
}

TEST(AssetTable, EveryInterfaceFileFindsItselfAndNoNeighbour) {
  walk(pavrin::ui::interface_files());
}

TEST(AssetTable, EveryTestPageFileFindsItselfAndNoNeighbour) {
  walk(pavrin::shell::test_page_files());
}

TEST(AssetTable, InterfaceHoldsTheFontsAndFlags) {
  const AssetTable& t = pavrin::ui::interface_files();
  for (const char* p : {"/fonts/onest-cyrillic.woff2", "/fonts/onest-latin.woff2",
                        "/fonts/jbmono-cyrillic.woff2", "/fonts/jbmono-latin.woff2",
                        "/flags/LICENSE.txt", "/flags/de.svg", "/flags/gb.svg", "/flags/un.svg"}) {
    EXPECT_NE(find_asset(t, p), nullptr) << p;
  }
  std::size_t flags = 0;
  for (const auto& e : t.entries)
    flags += e.path.starts_with("/flags/") && e.path.ends_with(".svg");
  EXPECT_EQ(flags, 271u);
  // The page's own files, and nothing more: 21 named files, 271 flags and their licence.
  for (const char* p : {"/index.html", "/app.js", "/applications.js", "/platform.js", "/map.js",
                        "/map-data.js", "/i18n.js", "/themes.js", "/fonts/fonts.css"}) {
    EXPECT_NE(find_asset(t, p), nullptr) << p;
  }
  EXPECT_EQ(t.entries.size(), 293u);
  EXPECT_EQ(t.displacements.size(), 59u);
  for (const char* p : {"", "/", "/flags/", "/flags/zz.svg", "/../ui/app_config.json",
                        "/CMakeLists.txt", "/app_config.json"}) {
    EXPECT_EQ(find_asset(t, p), nullptr) << p;
    EXPECT_FALSE(load_asset(t, p).has_value()) << p;
  }
}

TEST(AssetTable, DecompressesToTheSourceBytes) {
  std::ifstream in(PAVRIN_TEST_PAGE_DIR "/index.html", std::ios::binary);
  std::stringstream want;
  want << in.rdbuf();
  auto got = load_asset(pavrin::shell::test_page_files(), "/index.html");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes, want.str());
  EXPECT_EQ(got->content_type, "text/html; charset=utf-8");
}

TEST(AssetTable, ContentTypesByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/fonts/fonts.css", "text/css; charset=utf-8"},
      {"/fonts/onest-latin.woff2", "font/woff2"},
      {"/flags/de.svg", "image/svg+xml"},
      {"/flags/LICENSE.txt", "text/plain; charset=utf-8"},
      {"/data.bin", "application/octet-stream"},
      {"/README", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) {
    EXPECT_EQ(pavrin::shell::content_type_for(path), type) << path;
  }
}

}  // namespace
