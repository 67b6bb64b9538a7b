#include "pavrin/shell/bundle_install.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>

#include "pavrin/fd_io.h"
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

using namespace std::chrono_literals;

// A user with no other part in the tests, for what another user of the machine can do.
constexpr uid_t kOtherUid = 4242;
constexpr gid_t kOtherGid = 4242;

// Another process that holds a shared lock on a folder (as another user when given one and
// the test runs as root), as anyone who can read the folder can, until released.
class LockHolder {
 public:
  LockHolder(const fs::path& folder, bool other_user) {
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      if (other_user &&
          (::setgroups(0, nullptr) != 0 || ::setgid(kOtherGid) != 0 || ::setuid(kOtherUid) != 0)) {
        ::_exit(3);
      }
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, LOCK_SH) != 0) ::_exit(4);
      if (::write(ready[1], "l", 1) != 1) ::_exit(5);
      char byte = 0;
      while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char byte = 0;
    ssize_t n = 0;
    while ((n = ::read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    holding_ = n == 1;
  }
  ~LockHolder() { release(); }
  [[nodiscard]] bool holding() const { return holding_; }
  void release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
    holding_ = false;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool holding_ = false;
};

// `call` on a thread of its own; when it has not ended after a generous while, `unblock`
// runs so that it can, and the step fails.
template <class F>
auto ends_by_itself(const char* step, F call, const std::function<void()>& unblock) {
  auto result = std::async(std::launch::async, call);
  const bool ended = result.wait_for(60s) == std::future_status::ready;
  if (!ended) unblock();
  EXPECT_TRUE(ended) << step << ": still waiting after 60 s";
  return result.get();
}

// `body` in a child process, as the user who owns `folder` and all in it: kOtherUid when the
// test runs as root (to whom every mode is open), the test's own user otherwise. Its text, or
// why there is none.
template <class F>
std::string as_owner_of(const fs::path& folder, F body) {
  const bool switch_user = ::geteuid() == 0;
  if (switch_user) {
    if (::chown(folder.c_str(), kOtherUid, kOtherGid) != 0) return "<chown failed>";
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      if (::lchown(e.path().c_str(), kOtherUid, kOtherGid) != 0) return "<chown failed>";
    }
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "<no pipe>";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (switch_user &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kOtherGid) != 0 || ::setuid(kOtherUid) != 0)) {
      ::_exit(3);
    }
    const std::string out = body();
    ::_exit(pavrin::write_all(fds[1], out) ? 0 : 4);
  }
  ::close(fds[1]);
  std::string out;
  const bool read = child > 0 && pavrin::read_all(fds[0], out);
  ::close(fds[0]);
  int status = 0;
  while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<the child failed>";
  return out;
}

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
      {"a newer bundle than the release says", bundle_entries("0.4.0"),
       "the update holds version 0.4.0, not the release's 0.3.0"},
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
      {"entries each under the bound, together over it",
       with({{"Pavrin.app/a", Kind::kFile, std::string(600 << 10, '\0'), 0644},
             {"Pavrin.app/b", Kind::kFile, std::string(600 << 10, '\0'), 0644}}),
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
      EXPECT_TRUE(recover_bundle(bundle_));
    } else {
      auto r = install(make_tar_gz(bundle_entries("0.3.0")));
      ASSERT_TRUE(r.ok()) << r.error();
    }
    expect_only_bundle();
  }
}

// Without the exchange rename (it fails with EINVAL), the swap is two renames, and between
// them no bundle is at its path, so no start from that path can mend it. A kill at each
// rename is mended by a start from anywhere else, through the journal in the data folder:
// before the renames the old bundle stays, between them it is put back, after them the new
// one stays, and nothing else is left.
TEST_F(BundleInstall, AKillAtEachRenameOfTheFallbackSwapIsMendedFromAnywhere) {
  const std::string archive = make_tar_gz(bundle_entries("0.3.0"));
  const TempDir data;
  const fs::path journal = data / "update-swap";
  struct Row {
    const char* name;
    int kill_at_rename;  // 0: no kill
    const char* program_after;
  };
  const Row rows[] = {
      {"no kill", 0, "#!/bin/sh\necho 0.3.0\n"},
      {"killed before the old bundle moves aside", 1, "old program"},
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
      BundleChecks checks = to("0.3.0");
      checks.swap_journal = journal;
      ::_exit(install_bundle(archive, bundle_, checks, calls).ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (row.kill_at_rename == 0) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_FALSE(fs::exists(journal));
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
    }
    if (row.kill_at_rename == 2) {
      EXPECT_FALSE(fs::exists(bundle_));
    }
    EXPECT_TRUE(recover_journal(journal));
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(slurp(bundle_ / "Contents/MacOS/pavrin"), row.program_after);
    expect_only_bundle();
  }
}

// Anyone who can read the bundle's folder can lock it. Recovery then does nothing and says
// so at once; an installation waits for the lock a while, installs when it comes free, and
// otherwise fails with a text that says why.
TEST_F(BundleInstall, AFolderLockedByAnotherNeverHoldsUpTheCaller) {
  const std::string archive = make_tar_gz(bundle_entries("0.3.0"));
  const fs::path leftover = dir_ / ".Pavrin.app.update-Ab12Cd/Pavrin.app/Contents/MacOS/pavrin";
  std::vector<bool> users{false};
  if (::geteuid() == 0) users.push_back(true);
  for (const bool other_user : users) {
    SCOPED_TRACE(other_user ? "held by another user" : "held by another process");
    fs::permissions(dir_.path(), fs::perms(0755));
    write_file(bundle_ / "Contents/MacOS/pavrin", "old program");
    write_file(leftover, "half");
    LockHolder holder(dir_.path(), other_user);
    ASSERT_TRUE(holder.holding());
    const auto unblock = [&] { holder.release(); };

    EXPECT_FALSE(ends_by_itself(
        "recovery", [&] { return recover_bundle(bundle_); }, unblock));
    EXPECT_TRUE(fs::exists(leftover));

    BundleChecks brief = to("0.3.0");
    brief.lock_wait = 50ms;
    const auto refused = ends_by_itself(
        "installation with a short wait", [&] { return install_bundle(archive, bundle_, brief); },
        unblock);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "the folder " + dir_.path().string() +
                                   " is locked by another process: the update was not installed");
    EXPECT_EQ(slurp(bundle_ / "Contents/MacOS/pavrin"), "old program");

    // Released while an installation waits: it goes ahead.
    auto waiting = std::async(std::launch::async, [&] { return install(archive); });
    holder.release();
    ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready) << "installation after release";
    const auto installed = waiting.get();
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(slurp(bundle_ / "Contents/version.txt"), "0.3.0");
    expect_only_bundle();

    write_file(leftover, "half");
    EXPECT_TRUE(recover_bundle(bundle_));
    expect_only_bundle();
  }
}

// A recovery started while an installation runs (another copy of the application starting)
// leaves that installation's staging folder alone.
TEST_F(BundleInstall, ARecoveryDuringAnInstallationLeavesItsFolders) {
  SwapCalls calls;
  bool recovered = true;
  bool staged = false;
  calls.exchange = [&](const fs::path& from, const fs::path& to_path) {
    recovered = recover_bundle(bundle_);
    staged = fs::exists(from / "Contents/MacOS/pavrin");
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to_path.c_str(), RENAME_EXCHANGE) == 0
               ? 0
               : errno;
  };
  auto r = install(make_tar_gz(bundle_entries("0.3.0")), calls);
  EXPECT_FALSE(recovered);
  EXPECT_TRUE(staged);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(slurp(bundle_ / "Contents/version.txt"), "0.3.0");
}

// Folders an archive or an old bundle made unwritable or unreadable go with the staging
// folder that holds them: the user owns them and may change their modes. Run as a user to
// whom the modes apply.
TEST_F(BundleInstall, FoldersOfAnyModeLeaveNothingBehind) {
  const auto with = [](std::string version, Entries extra, mode_t top = 0755) {
    Entries e = bundle_entries(version);
    for (ArchiveEntry& x : e) {
      if (x.path == "Pavrin.app") x.mode = top;
    }
    e.insert(e.end(), extra.begin(), extra.end());
    return make_tar_gz(e);
  };
  const Entries sealed = {{"Pavrin.app/Contents/sealed", Kind::kDir, "", 0},
                          {"Pavrin.app/Contents/sealed/file", Kind::kFile, "x", 0644},
                          {"Pavrin.app/Contents/shut", Kind::kDir, "", 0555},
                          {"Pavrin.app/Contents/shut/file", Kind::kFile, "x", 0644}};
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> installs;  // archive, version
    std::string last_result;  // of the last installation; empty: installed
  };
  const Row rows[] = {
      {"a top folder of mode 0555 cannot be moved into place",
       {{with("0.3.0", {}, 0555), "0.3.0"}},
       "could not replace " + bundle_.string() + ": Permission denied"},
      {"a refused archive with folders of modes 0 and 0555",
       {{with("0.2.12", sealed), "0.3.0"}},
       "the update holds version 0.2.12, not the release's 0.3.0"},
      {"a bundle with such folders replaced by the next update",
       {{with("0.3.0", sealed), "0.3.0"}, {with("0.4.0", {}), "0.4.0"}},
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string result = as_owner_of(dir_.path(), [&] {
      std::string last;
      for (const auto& [archive, version] : row.installs) {
        auto r = install_bundle(archive, bundle_, to(version));
        last = r.ok() ? "" : r.error();
      }
      return last;
    });
    EXPECT_EQ(result, row.last_result);
    expect_only_bundle();
  }
  // What killed installations left that way goes at the next start.
  write_file(dir_ / ".Pavrin.app.update-Ab12Cd/Pavrin.app/Contents/sealed/file", "x");
  write_file(dir_ / ".Pavrin.app.update-Ef34Gh/Pavrin.app.old/Contents/MacOS/pavrin", "old");
  fs::permissions(dir_ / ".Pavrin.app.update-Ab12Cd/Pavrin.app/Contents/sealed", fs::perms(0));
  fs::permissions(dir_ / ".Pavrin.app.update-Ef34Gh", fs::perms(0555));
  EXPECT_EQ(as_owner_of(dir_.path(), [&] { return recover_bundle(bundle_) ? "" : "locked"; }), "");
  expect_only_bundle();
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
