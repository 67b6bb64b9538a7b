#include "pavrin/shell/bundle_install.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pavrin/testing/temp_dir.h"
#include "updater_support/test_signer.h"

namespace pavrin::shell {
namespace {

namespace fs = std::filesystem;
using pavrin::testing::ArchiveEntry;
using pavrin::testing::bundle_entries;
using pavrin::testing::make_tar_gz;
using pavrin::testing::slurp;
using pavrin::testing::TempDir;
using pavrin::testing::write_file;
using Kind = ArchiveEntry::Kind;
using Entries = std::vector<ArchiveEntry>;

// The checks of an update to 0.3.0 from 0.2.13-macos.1.
BundleChecks to(std::string version) {
  return BundleChecks{std::move(version), "0.2.13-macos.1"};
}

class BundleInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(bundle_ / "Contents/version.txt", "old");
    write_file(bundle_ / "Contents/MacOS/pavrin", "old program");
  }
  Result<void> install(const std::string& archive, const SwapCalls& calls = {}) {
    return install_bundle(archive, bundle_, to("0.3.0"), calls);
  }
  // Nothing but the bundle is left beside it.
  void expect_only_bundle() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"Pavrin.app"});
  }

  TempDir dir_;
  fs::path bundle_ = dir_ / "Pavrin.app";
};

TEST_F(BundleInstall, ReplacesTheBundle) {
  auto entries = bundle_entries("0.3.0");
  entries.push_back({"Pavrin.app/Contents/Frameworks", Kind::kDir, "", 0755});
  entries.push_back({"Pavrin.app/Contents/Frameworks/Current", Kind::kSymlink, "../MacOS", 0777});
  entries.push_back(
      {"Pavrin.app/Contents/same.txt", Kind::kHardlink, "Pavrin.app/Contents/version.txt", 0644});
  auto r = install(make_tar_gz(entries));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(slurp(bundle_ / "Contents/version.txt"), "0.3.0");
  EXPECT_EQ(slurp(bundle_ / "Contents/same.txt"), "0.3.0");
  EXPECT_EQ(fs::read_symlink(bundle_ / "Contents/Frameworks/Current"), "../MacOS");
  const auto perms = fs::status(bundle_ / "Contents/MacOS/pavrin").permissions();
  EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
  expect_only_bundle();
}

TEST_F(BundleInstall, TheArchiveMayNameItsFolderDifferently) {
  auto r = install(make_tar_gz(bundle_entries("0.3.0", "./Other.app")));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(slurp(bundle_ / "Contents/version.txt"), "0.3.0");
  expect_only_bundle();
}

TEST_F(BundleInstall, RefusalsLeaveTheOldBundle) {
  auto with = [](std::vector<ArchiveEntry> extra) {
    auto e = bundle_entries("0.3.0");
    e.insert(e.end(), extra.begin(), extra.end());
    return make_tar_gz(e);
  };
  const std::pair<const char*, std::string> rows[] = {
      {"not an archive", "plain bytes"},
      {"truncated", make_tar_gz(bundle_entries("0.3.0")).substr(0, 60)},
      {"empty", make_tar_gz({})},
      {"climbs out", with({{"Pavrin.app/../../evil", Kind::kFile, "x", 0644}})},
      {"absolute", with({{"/tmp/evil", Kind::kFile, "x", 0644}})},
      {"two folders", with({{"Other.app/x", Kind::kFile, "x", 0644}})},
      {"a file on top", make_tar_gz({{"Pavrin.app", Kind::kFile, "x", 0644}})},
      {"a fifo", with({{"Pavrin.app/pipe", Kind::kFifo, "", 0644}})},
      {"through a link", with({{"Pavrin.app/out", Kind::kSymlink, "/tmp", 0777},
                               {"Pavrin.app/out/evil", Kind::kFile, "x", 0644}})},
      {"hard link out", with({{"Pavrin.app/h", Kind::kHardlink, "../etc/passwd", 0644}})},
  };
  for (const auto& [name, archive] : rows) {
    SCOPED_TRACE(name);
    auto r = install(archive);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(slurp(bundle_ / "Contents/version.txt"), "old");
    expect_only_bundle();
  }
  EXPECT_FALSE(fs::exists("/tmp/evil"));
}

// What an endpoint or its signing key may send: each refused before the swap, the old bundle
// in place and nothing left beside it.
TEST_F(BundleInstall, HostileArchivesChangeNothing) {
  const auto without = [](std::string_view suffix) {
    Entries e = bundle_entries("0.3.0");
    std::erase_if(e, [&](const ArchiveEntry& x) { return x.path.ends_with(suffix); });
    return e;
  };
  const auto with = [](Entries extra) {
    Entries e = bundle_entries("0.3.0");
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  };
  // A folder outside that already looks like a bundle of the right version.
  write_file(dir_ / "outside/Contents/MacOS/pavrin", "#!/bin/sh\n");
  fs::permissions(dir_ / "outside/Contents/MacOS/pavrin", fs::perms(0755));
  write_file(dir_ / "outside/Contents/Info.plist", pavrin::testing::info_plist("0.3.0"));
  Entries program_link = without("MacOS/pavrin");
  program_link.push_back({"Pavrin.app/Contents/MacOS/pavrin", Kind::kSymlink, "/bin/sh", 0777});
  Entries program_plain = without("MacOS/pavrin");
  program_plain.push_back({"Pavrin.app/Contents/MacOS/pavrin", Kind::kFile, "x", 0644});

  struct Row {
    const char* name;
    Entries entries;
    std::string error_start;
    BundleChecks checks = to("0.3.0");
  };
  const std::string unusable = "the update archive is not usable: ";
  BundleChecks small = to("0.3.0");
  small.max_unpacked_bytes = 1024 * 1024;
  BundleChecks few = to("0.3.0");
  few.max_entries = 5;
  const Row rows[] = {
      {"an older bundle than the release says", bundle_entries("0.2.12"),
       "the update holds version 0.2.12, not the release's 0.3.0"},
      {"the release itself older", bundle_entries("0.2.12"),
       "the update's version 0.2.12 is not newer than the running 0.2.13-macos.1", to("0.2.12")},
      {"the running version again", bundle_entries("0.2.13-macos.1"),
       "the update's version 0.2.13-macos.1 is not newer than the running 0.2.13-macos.1",
       to("0.2.13-macos.1")},
      {"the top entry a link to a folder outside",
       {{"Pavrin.app", Kind::kSymlink, (dir_ / "outside").string(), 0777}},
       unusable + "its top entry is not a folder"},
      {"no bundle at all",
       {{"junk/readme.txt", Kind::kFile, "hello", 0644}},
       unusable + "it is not an application bundle: Contents/MacOS is not a folder"},
      {"no program", without("MacOS/pavrin"),
       unusable + "it is not an application bundle: Contents/MacOS/pavrin is not an executable"},
      {"the program a link", program_link,
       unusable + "it is not an application bundle: Contents/MacOS/pavrin is not an executable"},
      {"the program not executable", program_plain,
       unusable + "it is not an application bundle: Contents/MacOS/pavrin is not an executable"},
      {"no Info.plist", without("Info.plist"),
       unusable + "it is not an application bundle: Contents/Info.plist is missing"},
      {"a size bomb", with({{"Pavrin.app/zeros", Kind::kFile, std::string(4 << 20, '\0'), 0644}}),
       unusable + "it unpacks to more than 1048576 bytes", small},
      {"too many entries", bundle_entries("0.3.0"), unusable + "it holds more than 5 entries", few},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = install_bundle(make_tar_gz(row.entries), bundle_, row.checks);
    if (r.ok()) {
      ADD_FAILURE() << "installed";
      fs::remove_all(bundle_);
      SetUp();  // the old bundle again, for the next row
      continue;
    }
    EXPECT_EQ(r.error().rfind(row.error_start, 0), 0u) << r.error();
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(bundle_)));
    EXPECT_EQ(slurp(bundle_ / "Contents/version.txt"), "old");
    EXPECT_EQ(slurp(bundle_ / "Contents/MacOS/pavrin"), "old program");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Pavrin.app", "outside"}));
  }
}

// No group or other write, no set-id bits, whatever the archive says.
TEST_F(BundleInstall, ModesAreMasked) {
  Entries entries = bundle_entries("0.3.0");
  for (ArchiveEntry& e : entries) {
    if (e.path == "Pavrin.app/Contents/MacOS/pavrin") e.mode = 04777;
    if (e.path == "Pavrin.app/Contents") e.mode = 0777;
    if (e.path == "Pavrin.app/Contents/version.txt") e.mode = 02666;
  }
  entries.push_back({"Pavrin.app/Contents/tool", Kind::kFile, "x", 06775});
  auto r = install(make_tar_gz(entries));
  ASSERT_TRUE(r.ok()) << r.error();
  const std::pair<const char*, mode_t> modes[] = {
      {"", 0755},
      {"Contents", 0755},
      {"Contents/MacOS/pavrin", 0755},
      {"Contents/version.txt", 0644},
      {"Contents/tool", 0755},
  };
  for (const auto& [path, mode] : modes) {
    struct stat st {};
    ASSERT_EQ(::lstat((bundle_ / path).c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }
}

// Staging folders of installations that were killed go with the next one, or at start.
TEST_F(BundleInstall, LeftoverStagingFoldersAreRemoved) {
  for (bool at_start : {false, true}) {
    SCOPED_TRACE(at_start ? "at start" : "by the next installation");
    write_file(dir_ / ".Pavrin.app.update-Ab12Cd/Pavrin.app/Contents/MacOS/pavrin", "half");
    write_file(dir_ / ".Pavrin.app.update-Ef34Gh/Pavrin.app.old/Contents/MacOS/pavrin", "old");
    if (at_start) {
      recover_bundle(bundle_);
    } else {
      auto r = install(make_tar_gz(bundle_entries("0.3.0")));
      ASSERT_TRUE(r.ok()) << r.error();
    }
    expect_only_bundle();
  }
}

// Without the exchange rename (it fails with EINVAL), the swap is two renames; a kill between
// them leaves a record from which the next start puts the old bundle back, and a kill after
// them leaves the new bundle and nothing else.
TEST_F(BundleInstall, AKillDuringTheFallbackSwapIsUndoneAtStart) {
  const std::string archive = make_tar_gz(bundle_entries("0.3.0"));
  struct Row {
    const char* name;
    int kill_at_rename;  // 0: no kill
    const char* program_after;
  };
  const Row rows[] = {
      {"no kill", 0, "#!/bin/sh\necho 0.3.0\n"},
      {"killed between the two renames", 2, "old program"},
      {"killed after the new bundle moved in", 3, "#!/bin/sh\necho 0.3.0\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(bundle_ / "Contents/MacOS/pavrin", "old program");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int renames = 0;
      SwapCalls calls;
      calls.exchange = [](const fs::path&, const fs::path&) { return EINVAL; };
      calls.rename = [&](const fs::path& from, const fs::path& to_path) {
        if (++renames == row.kill_at_rename) ::raise(SIGKILL);
        return ::rename(from.c_str(), to_path.c_str()) == 0 ? 0 : errno;
      };
      ::_exit(install(archive, calls).ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (row.kill_at_rename == 0) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
    }
    if (row.kill_at_rename == 2) {
      EXPECT_FALSE(fs::exists(bundle_));
    }
    recover_bundle(bundle_);
    EXPECT_EQ(slurp(bundle_ / "Contents/MacOS/pavrin"), row.program_after);
    expect_only_bundle();
  }
}

TEST_F(BundleInstall, NeedsAnExistingBundle) {
  auto r = install_bundle(make_tar_gz(bundle_entries("0.3.0")), dir_ / "Missing.app", to("0.3.0"));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(fs::exists(dir_ / "Missing.app"));
}

TEST_F(BundleInstall, ExchangeSwapsTwoFolders) {
  write_file(dir_ / "new/marker", "new");
  auto r = exchange_paths(dir_ / "new", bundle_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(slurp(bundle_ / "marker"), "new");
  EXPECT_EQ(slurp(dir_ / "new/Contents/version.txt"), "old");
}

}  // namespace
}  // namespace pavrin::shell
