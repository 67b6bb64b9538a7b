// The application listing: fake bundles under a temporary system root, and the process
// table through the ps stand-in.
#include "macos/applications.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_bundles.h"
#include "pavrin/bundle_info.h"
#include "pavrin/testing/temp_dir.h"
#include "pavrin/unique_fd.h"
#include "store/log.h"

namespace pavrin::testing {
namespace {

namespace fs = std::filesystem;

Json entry(const std::string& name, const fs::path& path) {
  return Json{{"name", name}, {"path", path.string()}};
}

bool holds(const Json& list, const Json& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

class ApplicationsTest : public ::testing::Test {
 protected:
  ApplicationsTest() : env_("PAVRIN_STANDIN_STATE", state_.path().string()) {
    fs::create_directories(root_ / "bin");
    fs::create_symlink(SystemRoot::built_in().system_path("/bin/ps"), root_ / "bin" / "ps");
  }

  ApplicationFolders folders(std::optional<std::string> home = std::nullopt) const {
    return {SystemRoot(root_.path()), std::move(home)};
  }
  Json list(std::string_view source, std::optional<std::string> home = std::nullopt) const {
    auto r = collect_applications(source, folders(std::move(home)));
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : Json();
  }
  fs::path apps() const { return root_ / "Applications"; }
  void processes(std::string_view lines) const { write_file(state_ / "ps" / "processes", lines); }

  TempDir root_;
  TempDir state_;
  TempDir other_;
  ScopedEnv env_;
};

TEST_F(ApplicationsTest, InstalledBundlesNamesPathsAndOrder) {
  const auto zed = make_bundle(apps(), "Zed.app", "Zed");
  const auto alpha = make_bundle(apps(), "alpha.app", "alpha bin", PlistForm::binary);
  const auto tool = make_bundle(apps(), "My.Tool.app", "tool");
  const auto spaced = make_bundle(apps() / "Work Things", "Big Editor.app", "Big Editor");
  (void)make_bundle(apps(), "Caf\xe9.app", "cafe", PlistForm::binary);
  const auto deep = make_bundle(apps() / "A" / "B" / "C", "Deep.app", "deep");
  (void)make_bundle(apps() / "A" / "B" / "C" / "D", "Deeper.app", "deeper");
  const auto outer = make_bundle(apps(), "Outer.app", "outer");
  (void)make_bundle(apps() / "Outer.app" / "Contents", "Inner.app", "inner");
  const auto system =
      make_bundle(root_ / "System" / "Applications" / "Utilities", "Sys.app", "sys");

  // Byte order of the paths: capitals before lower case, the system folder after
  // "/Applications".
  EXPECT_EQ(
      list("installed"),
      Json::array({
          entry("Deep", deep),
          entry("Caf\xef\xbf\xbd", apps() / "Caf\xef\xbf\xbd.app" / "Contents" / "MacOS" / "cafe"),
          entry("My.Tool", tool),
          entry("Outer", outer),
          entry("Big Editor", spaced),
          entry("Zed", zed),
          entry("alpha", alpha),
          entry("Sys", system),
      }));
}

TEST_F(ApplicationsTest, BundlesThatGiveNoEntry) {
  const auto good = make_bundle(apps(), "Good.app", "good");
  struct Case {
    const char* bundle;
    std::string plist;
  };
  const Case cases[] = {
      {"Missing.app", info_plist({{"CFBundleExecutable", "not-there"}}, PlistForm::xml)},
      {"NoKey.app", info_plist({{"CFBundleName", "x"}}, PlistForm::binary)},
      {"Array.app",
       "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>a</string>"
       "</array></plist>"},
      {"Number.app",
       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>"
       "CFBundleExecutable</key><integer>5</integer></dict></plist>"},
      {"Garbage.app", "not a property list"},
      {"Empty.app", ""},
      {"Escape.app", info_plist({{"CFBundleExecutable", "../../../Good.app/Contents/MacOS/good"}},
                                PlistForm::xml)},
      {"Dots.app", info_plist({{"CFBundleExecutable", ".."}}, PlistForm::xml)},
  };
  for (const Case& c : cases) {
    write_file(apps() / c.bundle / "Contents" / "Info.plist", c.plist);
    write_program(apps() / c.bundle / "Contents" / "MacOS" / "not-used");
  }
  (void)make_bundle(apps() / "NoPlist.app", "x", "x");  // Info.plist one level too deep
  write_file(apps() / "File.app", "a plain file named like a bundle");
  // A bundle whose executable is a folder.
  write_file(apps() / "Folder.app" / "Contents" / "Info.plist",
             info_plist({{"CFBundleExecutable", "dir"}}, PlistForm::xml));
  fs::create_directories(apps() / "Folder.app" / "Contents" / "MacOS" / "dir");
  // A name that is all extension is a folder, walked into, not a bundle.
  (void)make_bundle(apps(), ".app", "hidden");
  // An unreadable Info.plist: a FIFO must not hold the walk.
  fs::create_directories(apps() / "Fifo.app" / "Contents");
  ASSERT_EQ(::mkfifo((apps() / "Fifo.app" / "Contents" / "Info.plist").c_str(), 0644), 0);
  write_program(apps() / "Fifo.app" / "Contents" / "MacOS" / "fifo");

  EXPECT_EQ(list("installed"), Json::array({entry("Good", good)}));
}

// Bundles anyone can drop in a folder of the walk: a deep list must not take the program down.
TEST_F(ApplicationsTest, DeepInfoPlistsAreLeftOut) {
  const auto good = make_bundle(apps(), "Good.app", "good");
  const auto mine = make_bundle(other_ / "Applications", "Mine.app", "mine");
  const auto shallow = make_bundle(apps(), "Shallow.app", "shallow");
  write_file(apps() / "Shallow.app" / "Contents" / "Info.plist",
             nested_info_plist("shallow", 60, PlistForm::binary));
  struct Case {
    fs::path folder;
    const char* bundle;
    std::string plist;
  };
  const Case cases[] = {
      {apps(), "DeepXml.app", nested_info_plist("x", 200000, PlistForm::xml)},
      {apps(), "DeepBinary.app", nested_info_plist("x", 200000, PlistForm::binary)},
      {other_ / "Applications", "HomeXml.app", nested_info_plist("x", 200000, PlistForm::xml)},
      {other_ / "Applications", "HomeBinary.app",
       nested_info_plist("x", 200000, PlistForm::binary)},
      {apps(), "Shared.app", nested_info_plist("x", 40, PlistForm::binary, 2)},
  };
  for (const Case& c : cases) {
    write_file(c.folder / c.bundle / "Contents" / "Info.plist", c.plist);
    write_program(c.folder / c.bundle / "Contents" / "MacOS" / "x");
  }
  const Json listed = list("installed", other_.path().string());
  EXPECT_EQ(listed.size(), 3u) << listed;
  for (const Json& e : {entry("Good", good), entry("Shallow", shallow), entry("Mine", mine)}) {
    EXPECT_TRUE(holds(listed, e)) << e;
  }
}

// Linked bundles and folders are followed like real ones, but a folder is walked once
// however many links lead to it.
TEST_F(ApplicationsTest, SymbolicLinkLoopIsWalkedOnce) {
  const auto looped = make_bundle(apps() / "Loop", "Looped.app", "looped");
  fs::create_directory_symlink("../Loop", apps() / "Loop" / "self");
  fs::create_directory_symlink(apps() / "Loop" / "Looped.app", apps() / "Linked.app");
  (void)make_bundle(other_ / "Shared", "Elsewhere.app", "elsewhere");
  fs::create_directory_symlink(other_ / "Shared", apps() / "Shared");

  EXPECT_EQ(list("installed"),
            Json::array({
                entry("Linked", apps() / "Linked.app" / "Contents" / "MacOS" / "looped"),
                entry("Looped", looped),
                entry("Elsewhere",
                      apps() / "Shared" / "Elsewhere.app" / "Contents" / "MacOS" / "elsewhere"),
            }));
}

// Links to "." or to a folder above: each listed 1 + N + N^2 + N^3 times over and took minutes
// for a hundred links.
TEST_F(ApplicationsTest, LinkFansListTheBundleOnce) {
  struct Case {
    const char* what;
    int links;
    fs::path folder;  // where the links are made
    fs::path target;
  };
  const Case cases[] = {
      {"48 links to the root's own folder", 48, apps(), "."},
      {"100 links to the root's own folder", 100, apps(), "."},
      {"100 links to the parent in a subfolder", 100, apps() / "Sub", ".."},
      {"100 absolute links to the root from a subfolder", 100, apps() / "Sub", apps()},
  };
  for (const Case& c : cases) {
    fs::remove_all(apps());
    const auto only = make_bundle(apps(), "Only.app", "only");
    fs::create_directories(c.folder);
    for (int i = 0; i < c.links; ++i) {
      fs::create_directory_symlink(c.target, c.folder / ("link" + std::to_string(i)));
    }
    EXPECT_EQ(list("installed"), Json::array({entry("Only", only)})) << c.what;
  }
}

// A folder that a link reaches deep down is walked where it is shallowest, so the bundles
// below it that are within reach from there are listed: whether the link is met first (its
// root is walked first) or last.
TEST_F(ApplicationsTest, AFolderLinkedFromBelowIsWalkedFromItsShallowestPlace) {
  const fs::path system = root_ / "System" / "Applications";
  const struct {
    const char* what;
    fs::path linked_from;
    fs::path holder;
  } cases[] = {
      {"the link in the system folder, walked first", system, apps()},
      {"the link in /Applications, walked after the system folder", apps(), system},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(system);
    fs::remove_all(apps());
    fs::create_directories(c.linked_from / "a" / "b");
    fs::create_directories(c.holder / "z");
    fs::create_directory_symlink(c.holder / "z", c.linked_from / "a" / "b" / "up");
    const auto deep = make_bundle(c.holder / "z" / "q" / "r", "Deep.app", "deep");
    EXPECT_EQ(list("installed"), Json::array({entry("Deep", deep)}));
  }
}

// The walk stops after its bound on entries, all folders together; breadth first, the
// shallow bundles come first.
TEST_F(ApplicationsTest, TheWalkStopsAfterItsBoundOnEntries) {
  const auto top = make_bundle(apps(), "Top.app", "top");
  for (int i = 0; i < 10; ++i) write_file(apps() / "Many" / std::to_string(i), "x");
  const auto under = make_bundle(apps() / "L1" / "L2", "Under.app", "under");
  // Three entries at the root, eleven below it, Under.app the fifteenth.
  struct Case {
    std::size_t bound;
    Json listed;
  };
  const Case cases[] = {
      {15, Json::array({entry("Under", under), entry("Top", top)})},
      {14, Json::array({entry("Top", top)})},
      {3, Json::array({entry("Top", top)})},
      {0, Json::array()},
  };
  const std::vector<fs::path> roots{apps()};
  for (const Case& c : cases) {
    Json listed = Json::array();
    EXPECT_EQ(scan_app_bundles(roots, listed, {.entries = c.bound}),
              c.bound < 15 ? WalkEnd::entry_bound : WalkEnd::complete);
    std::stable_sort(listed.begin(), listed.end(), path_less);
    EXPECT_EQ(listed, c.listed) << c.bound;
  }
}

// A crowd of entries where the walk meets it early cuts the walk, but not before the system's
// own folder was walked whole, Utilities included; the list keeps what was found, and the
// log says it is cut.
TEST_F(ApplicationsTest, ACrowdedFolderCutsTheWalkAfterTheSystemFolder) {
  const fs::path utilities = root_ / "System" / "Applications" / "Utilities";
  const struct {
    const char* what;
    fs::path crowded;
    int files;
  } cases[] = {
      {"60,000 files in a folder of /Applications", apps() / "Crowd", 60000},
      {"50,000 files in ~/Applications", other_ / "Applications", 50000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ / "System");
    fs::remove_all(apps());
    fs::remove_all(other_ / "Applications");
    const auto top = make_bundle(apps(), "Top.app", "top");
    const auto terminal = make_bundle(utilities, "Terminal.app", "Terminal");
    const auto console = make_bundle(utilities, "Console.app", "Console");
    fs::create_directories(c.crowded);
    for (int i = 0; i < c.files; ++i) {
      UniqueFd(
          ::open((c.crowded / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    LogSink log;
    auto r = collect_applications("installed", folders(other_.path().string()), &log);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Json::array(
                      {entry("Top", top), entry("Console", console), entry("Terminal", terminal)}));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("the walk stopped after 50000 folder entries; 3 listed"),
              std::string::npos)
        << lines[0];
  }
}

// However many links lead to one bundle, its Info.plist is read once: 200 links to one with
// a 1 MiB Info.plist are all listed without coming near the walk's bound on bytes read. Many
// bundles of their own, each as costly, reach it: the walk ends there and says so.
TEST_F(ApplicationsTest, InfoPlistBytesAreBoundedAndReadOncePerBundle) {
  const std::string costly = info_plist(
      {{"CFBundleExecutable", "x"}, {"Pad", std::string(1 << 20, 'p')}}, PlistForm::binary);
  const struct {
    const char* what;
    int links;
    int bundles;
    std::size_t listed;
    WalkEnd end;
  } cases[] = {
      {"200 links to one bundle", 200, 1, 201, WalkEnd::complete},
      {"15 bundles", 0, 15, 15, WalkEnd::complete},
      {"40 bundles", 0, 40, 15, WalkEnd::byte_bound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(apps());
    fs::remove_all(other_ / "Costly");
    for (int i = 0; i < c.bundles; ++i) {
      const fs::path bundle = (c.links > 0 ? other_ / "Costly" : apps()) /
                              ("Costly" + std::to_string(1000 + i) + ".app");
      write_file(bundle / "Contents" / "Info.plist", costly);
      write_program(bundle / "Contents" / "MacOS" / "x");
    }
    for (int i = 0; i < c.links; ++i) {
      fs::create_directories(apps());
      fs::create_directory_symlink(other_ / "Costly" / "Costly1000.app",
                                   apps() / ("Link" + std::to_string(i) + ".app"));
    }
    if (c.links > 0) fs::create_directory_symlink(other_ / "Costly", apps() / "Folder");
    Json listed = Json::array();
    const std::vector<fs::path> roots{apps()};
    EXPECT_EQ(scan_app_bundles(roots, listed), c.end);
    EXPECT_EQ(listed.size(), c.listed);
  }
  LogSink log;
  ASSERT_TRUE(collect_applications("installed", folders(), &log));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("the walk stopped after 16777216 bytes of Info.plist"),
            std::string::npos)
      << log.lines()[0];
}

TEST_F(ApplicationsTest, HomeApplicationsFolder) {
  const auto system = make_bundle(apps(), "Sys.app", "sys");
  const auto mine = make_bundle(other_ / "Applications", "Mine.app", "mine");
  EXPECT_EQ(list("installed"), Json::array({entry("Sys", system)}));
  const Json both = list("installed", other_.path().string());
  EXPECT_EQ(both.size(), 2u);
  EXPECT_TRUE(holds(both, entry("Mine", mine)));
  // HOME at the root walks /Applications twice: each path is listed once.
  EXPECT_EQ(list("installed", root_.path().string()), Json::array({entry("Sys", system)}));
  // A relative HOME names no folder of the user's.
  EXPECT_EQ(list("installed", "relative/home"), Json::array({entry("Sys", system)}));
}

TEST_F(ApplicationsTest, NoFoldersGiveAnEmptyList) {
  EXPECT_EQ(list("installed"), Json::array());
}

TEST_F(ApplicationsTest, RunningProgramsFromTheProcessTable) {
  const auto one = other_ / "bin" / "prog one";
  const auto two = other_ / "bin" / "two";
  write_program(one);
  write_program(two);
  fs::create_symlink(two, other_ / "bin" / "link");
  fs::create_directories(other_ / "folder");
  processes(
      "kernel_task\n"
      "/sbin/launchd-not-here\n" +
      two.string() + "\n" + one.string() + "\n" + two.string() + "\n" +  // twice: once
      "  " + (other_ / "bin" / "link").string() + " \t\n" +              // trimmed
      "-zsh\n"
      "zsh\n" +
      (other_ / "folder").string() + "\n" + (other_ / "bin" / "tw\xff").string() + "\n\n");
  EXPECT_EQ(list("running"), Json::array({
                                 entry("link", other_ / "bin" / "link"),
                                 entry("prog one", one),
                                 entry("two", two),
                             }));
  processes("");
  EXPECT_EQ(list("running"), Json::array());
}

TEST_F(ApplicationsTest, RunningWithoutScenarioListsThisMachine) {
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  EXPECT_TRUE(holds(list("running"), entry(self.filename().string(), self)));
}

TEST_F(ApplicationsTest, ProcessTableThatCannotBeRead) {
  fs::remove(root_ / "bin" / "ps");
  auto r = collect_applications("running", folders());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST_F(ApplicationsTest, UnknownSources) {
  for (const char* source : {"Running", "INSTALLED", "", "running ", "all"}) {
    auto r = collect_applications(source, folders());
    ASSERT_FALSE(r) << source;
    EXPECT_EQ(r.error(), "Unknown application source") << source;
  }
}

TEST(ApplicationOrder, PathLessAndSamePath) {
  struct Case {
    Json a;
    Json b;
    bool less;
    bool same;
  };
  const Case cases[] = {
      {{{"path", "/Applications/Zed.app"}}, {{"path", "/Applications/alpha.app"}}, true, false},
      {{{"path", "/a"}}, {{"path", "/a/b"}}, true, false},  // a proper prefix is smaller
      {{{"path", "/a"}}, {{"path", "/a"}, {"name", "x"}}, false, true},
      {{{"path", "/\xc3\xa9"}}, {{"path", "/z"}}, false, false},  // bytes compare unsigned
      {Json::object(), {{"path", ""}}, false, false},             // missing reads as "" but differs
      {Json::object(), Json::object(), false, true},
      {{{"path", 5}}, {{"path", "/a"}}, true, false},  // not a string: ""
      {{{"path", 5}}, {{"path", 5}}, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_less(c.a, c.b), c.less) << c.a << " " << c.b;
    EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " " << c.b;
  }
}

TEST(BundleInfo, ReadsBothFormsAndPlainNamesOnly) {
  TempDir dir;
  for (PlistForm form : {PlistForm::xml, PlistForm::binary}) {
    const auto bundle = dir / (form == PlistForm::xml ? "X.app" : "B.app");
    write_file(bundle / "Contents" / "Info.plist",
               info_plist({{"CFBundleExecutable", "run me"}, {"CFBundleIconFile", "a/b"}}, form));
    EXPECT_EQ(bundle_executable(bundle), "run me");
    EXPECT_EQ(bundle_info_string(bundle, "CFBundleIconFile"), "a/b");
    EXPECT_EQ(bundle_file_name(bundle, "CFBundleIconFile"), std::nullopt);
    EXPECT_EQ(bundle_info_string(bundle, "Missing"), std::nullopt);
  }
  EXPECT_EQ(bundle_executable(dir / "None.app"), std::nullopt);
}

// Lists nested or shared past what an Info.plist ever holds read as unreadable; up to the
// bound they read as usual.
TEST(BundleInfo, DeepOrCostlyListsAreUnreadable) {
  auto repeated = [](std::string_view part, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += part;
    return out;
  };
  const std::string head =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
      "<string>x</string><key>More</key>";
  struct Case {
    const char* what;
    std::string plist;
    bool read;
  };
  const Case cases[] = {
      {"xml, 64 levels", nested_info_plist("x", 63, PlistForm::xml), true},
      {"xml, 65 levels", nested_info_plist("x", 64, PlistForm::xml), false},
      {"xml, 200000 levels", nested_info_plist("x", 200000, PlistForm::xml), false},
      {"binary, 64 levels", nested_info_plist("x", 63, PlistForm::binary), true},
      {"binary, 65 levels", nested_info_plist("x", 64, PlistForm::binary), false},
      {"binary, 200000 levels", nested_info_plist("x", 200000, PlistForm::binary), false},
      {"binary, 1 shared 15 times", nested_info_plist("x", 2, PlistForm::binary, 14), true},
      {"binary, shared 2^40 reads", nested_info_plist("x", 40, PlistForm::binary, 2), false},
      {"xml, empty containers do not nest",
       head + "<array>" + repeated("<array/><dict /><array></array>", 100) +
           "</array></dict></plist>",
       true},
      {"xml, closing tags in comments do not count",
       head + repeated("<array><!-- </array> -->", 100) + repeated("</array>", 100) +
           "</dict></plist>",
       false},
      {"xml, 200000 elements",
       head + "<array>" + repeated("<true/>", 200000) + "</array></dict></plist>", false},
  };
  for (const Case& c : cases) {
    const auto got = info_plist_string(c.plist, "CFBundleExecutable");
    EXPECT_EQ(got.has_value(), c.read) << c.what;
    if (c.read) {
      EXPECT_EQ(got, "x") << c.what;
    }
  }
}

}  // namespace
}  // namespace pavrin::testing
