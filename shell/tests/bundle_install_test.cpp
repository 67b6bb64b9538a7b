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
#include <functional>
#include <future>

#include "pavrin/fd_io.h"
#include "pavrin/testing/temp_dir.h"
#include "pavrin/unique_fd.h"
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

// Another process that holds a shared lock on each of `paths` it can open (as another user
// when given one and the test runs as root), until released.
class LockHolder {
 public:
  LockHolder(const std::vector<fs::path>& paths, bool other_user) {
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
      char held = 0;
      for (const fs::path& path : paths) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && ::flock(fd, LOCK_SH) == 0) ++held;
      }
      if (held == 0) ::_exit(4);
      if (::write(ready[1], &held, 1) != 1) ::_exit(5);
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
    held_ = n == 1 ? byte : 0;
  }
  ~LockHolder() { release(); }
  [[nodiscard]] bool holding() const { return held_ > 0; }
  [[nodiscard]] int held() const { return held_; }
  void release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
    held_ = 0;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  int held_ = 0;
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

constexpr const char* kIdentifier = "net.pavrin.macos";

// The checks of an update to 0.3.0 from 0.2.13-macos.1.
BundleChecks to(std::string version) {
  BundleChecks checks{std::move(version), "0.2.13-macos.1"};
  checks.site.identifier = kIdentifier;
  return checks;
}

class BundleInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(bundle_ / "Contents/version.txt", "old");
    write_file(bundle_ / "Contents/MacOS/pavrin", "old program");
    write_file(bundle_ / "Contents/Info.plist", pavrin::testing::info_plist("0.2.13-macos.1"));
  }
  // The checks of an update to `version` with the user's lock and journal.
  BundleChecks checks(std::string version = "0.3.0") const {
    BundleChecks c = to(std::move(version));
    c.site = site_;
    return c;
  }
  Result<void> install(const std::string& archive, const SwapCalls& calls = {}) {
    return install_bundle(archive, bundle_, checks(), calls);
  }
  Recovery recover() const { return recover_bundle(bundle_, site_); }
  // Nothing but the bundle is left beside it.
  void expect_only_bundle() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"Pavrin.app"});
  }

  TempDir dir_;
  fs::path bundle_ = dir_ / "Pavrin.app";
  // The user's data folder, which only the user may write.
  TempDir data_;
  UpdateSite site_{kIdentifier, data_ / "update-lock", data_ / "update-swap"};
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
      EXPECT_TRUE(recover().done);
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
  const fs::path journal = site_.swap_journal;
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
      ::_exit(install_bundle(archive, bundle_, checks(), calls).ok() ? 0 : 1);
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
    const Recovery recovered = recover_journal(site_);
    EXPECT_TRUE(recovered.done);
    EXPECT_EQ(recovered.ignored, std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(slurp(bundle_ / "Contents/MacOS/pavrin"), row.program_after);
    expect_only_bundle();
  }
}

// Another installation or start of the user's holds the lock. Recovery then does nothing and
// says so at once; an installation waits for the lock a while, installs when it comes free,
// and otherwise fails with a text that says why.
TEST_F(BundleInstall, AnotherInstallationOfTheUsersNeverHoldsUpTheCaller) {
  const std::string archive = make_tar_gz(bundle_entries("0.3.0"));
  const fs::path leftover = dir_ / ".Pavrin.app.update-Ab12Cd/Pavrin.app/Contents/MacOS/pavrin";
  write_file(leftover, "half");
  write_file(site_.lock_file, "");
  LockHolder holder({site_.lock_file}, false);
  ASSERT_TRUE(holder.holding());
  const auto unblock = [&] { holder.release(); };

  EXPECT_FALSE(ends_by_itself(
                   "recovery", [&] { return recover(); }, unblock)
                   .done);
  EXPECT_TRUE(fs::exists(leftover));

  BundleChecks brief = checks();
  brief.lock_wait = 50ms;
  const auto refused = ends_by_itself(
      "installation with a short wait", [&] { return install_bundle(archive, bundle_, brief); },
      unblock);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "another installation of " + bundle_.string() +
                                 " is running: the update was not installed");
  EXPECT_EQ(slurp(bundle_ / "Contents/MacOS/pavrin"), "old program");

  // Released while an installation waits: it goes ahead.
  auto waiting = std::async(std::launch::async, [&] { return install(archive); });
  holder.release();
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready) << "installation after release";
  const auto installed = waiting.get();
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(slurp(bundle_ / "Contents/version.txt"), "0.3.0");
  expect_only_bundle();
}

// Another user takes every lock it can, on the bundle, its folder and all above, while the
// user starts and installs: neither waits for any of them.
TEST_F(BundleInstall, LocksOfAnotherUserHoldNothingUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string archive = make_tar_gz(bundle_entries("0.3.0"));
  const fs::path leftover = dir_ / ".Pavrin.app.update-Ab12Cd/Pavrin.app/Contents/MacOS/pavrin";
  write_file(leftover, "half");
  fs::permissions(dir_.path(), fs::perms(0755));
  std::vector<fs::path> every{bundle_, bundle_ / "Contents", site_.lock_file, data_.path(),
                              site_.swap_journal};
  for (fs::path p = dir_.path(); p != p.parent_path(); p = p.parent_path()) every.push_back(p);
  every.push_back("/");
  LockHolder holder(every, true);
  ASSERT_TRUE(holder.holding());
  const auto unblock = [&] { holder.release(); };

  const Recovery recovered = ends_by_itself(
      "recovery", [&] { return recover(); }, unblock);
  EXPECT_TRUE(recovered.done);
  EXPECT_FALSE(fs::exists(leftover));

  BundleChecks brief = checks();
  brief.lock_wait = 50ms;
  const auto installed = ends_by_itself(
      "installation", [&] { return install_bundle(archive, bundle_, brief); }, unblock);
  ASSERT_TRUE(installed.ok()) << installed.error() << " (" << holder.held() << " locks held)";
  EXPECT_EQ(slurp(bundle_ / "Contents/version.txt"), "0.3.0");
  expect_only_bundle();
}

// A recovery started while an installation runs (another copy of the application starting)
// leaves that installation's staging folder alone.
TEST_F(BundleInstall, ARecoveryDuringAnInstallationLeavesItsFolders) {
  SwapCalls calls;
  bool recovered = true;
  bool staged = false;
  calls.exchange = [&](const fs::path& from, const fs::path& to_path) {
    recovered = recover().done;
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
  EXPECT_EQ(as_owner_of(dir_.path(),
                        [&] {
                          const Recovery r = recover_bundle(bundle_, to("0.3.0").site);
                          return r.done && r.ignored.empty() ? "" : "not done";
                        }),
            "");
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

// Every entry under `root`, links not followed: its kind, mode, owner and a link's target.
std::vector<std::string> tree_of(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string line = it->path().lexically_relative(root).string() + " " +
                       std::to_string(st.st_mode) + " " + std::to_string(st.st_uid);
    if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(it->path()).string();
    out.push_back(std::move(line));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The other user, in a process of its own, exchanges `folder`/sub (its folder of mode 0577)
// and `folder`/link (a link to `target`) again and again, making them anew when gone, until
// the end of the object's life.
class ExchangeLoop {
 public:
  ExchangeLoop(const fs::path& folder, const fs::path& target) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherGid) != 0 || ::setuid(kOtherUid) != 0) {
        ::_exit(3);
      }
      const std::string sub = (folder / "sub").string();
      const std::string link = (folder / "link").string();
      bool told = false;
      for (;;) {
        if (::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) {
          if (!told) told = ::write(ready[1], "x", 1) == 1;
          continue;
        }
        // Gone, or half gone: made anew.
        (void)::mkdir(folder.c_str(), 0777);
        (void)::chmod(folder.c_str(), 0777);
        struct stat a {};
        struct stat b {};
        const bool has_a = ::lstat(sub.c_str(), &a) == 0;
        const bool has_b = ::lstat(link.c_str(), &b) == 0;
        if (!has_a || (has_b && !S_ISDIR(a.st_mode) && !S_ISDIR(b.st_mode))) {
          (void)::unlink(sub.c_str());
          (void)::mkdir(sub.c_str(), 0577);
          (void)::chmod(sub.c_str(), 0577);
        }
        if (!has_b || (has_a && S_ISDIR(a.st_mode) && S_ISDIR(b.st_mode))) {
          (void)::rmdir(link.c_str());
          (void)::symlink(target.c_str(), link.c_str());
        }
      }
    }
    ::close(ready[1]);
    char byte = 0;
    ssize_t n = 0;
    while ((n = ::read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    running_ = n == 1;
  }
  ~ExchangeLoop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  [[nodiscard]] bool running() const { return running_; }

 private:
  pid_t pid_ = -1;
  bool running_ = false;
};

// A bundle of the user's, the application's identifier in its Info.plist.
void make_bundle(const fs::path& at, const std::string& identifier = kIdentifier) {
  write_file(at / "Contents/MacOS/pavrin", "program");
  write_file(at / "Contents/Info.plist",
             "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" + identifier +
                 "</string></dict></plist>");
}

void give_to_other_user(const fs::path& root) {
  ASSERT_EQ(::lchown(root.c_str(), kOtherUid, kOtherGid), 0) << root;
  if (!fs::is_directory(fs::symlink_status(root))) return;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(e.path().c_str(), kOtherUid, kOtherGid), 0) << e.path();
  }
}

// Another user exchanges a folder of its own beside or inside what a recovery removes for a
// link to a folder of the user's, again and again while the recoveries run: the user's
// folder keeps its mode and what it holds.
TEST_F(BundleInstall, ALinkSwappedInDuringRemovalChangesNothingOfTheUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Without its protections a row fails within a few dozen starts.
  constexpr int kStarts = 500;
  fs::permissions(dir_.path(), fs::perms(0755));
  const fs::path victim = dir_ / "victim";
  write_file(victim / "secret", "keep");
  fs::permissions(victim, fs::perms(0750));
  const fs::path shared = dir_ / "shared";
  const fs::path theirs = dir_ / "theirs";
  const fs::path mine = dir_ / ".Pavrin.app.update-Mine00";
  struct Row {
    const char* name;
    fs::path swapped_in;            // the folder where the other user exchanges
    std::function<void()> recover;  // one start's recovery
  };
  const Row rows[] = {
      {"its staging folder beside the user's bundle in a shared sticky folder",
       shared / ".Pavrin.app.update-Evil00",
       [&] { (void)recover_bundle(shared / "Pavrin.app", site_); }},
      {"a journal naming a bundle in its folder", theirs / ".Pavrin.app.update-Evil00",
       [&] {
         write_file(site_.swap_journal, (theirs / "Pavrin.app").string());
         (void)recover_journal(site_);
       }},
      {"a folder of the user's that all may write, in the user's staging folder", mine / "open",
       [&] {
         fs::create_directories(mine / "open");
         fs::permissions(mine, fs::perms(0755));
         fs::permissions(mine / "open", fs::perms(0777));
         (void)recover();
       }},
  };
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(01777));
  make_bundle(shared / "Pavrin.app");
  make_bundle(theirs / "Pavrin.app");
  give_to_other_user(theirs);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.swapped_in.parent_path() == mine) {
      fs::create_directories(row.swapped_in);
      fs::permissions(mine, fs::perms(0755));
      fs::permissions(row.swapped_in, fs::perms(0777));
    }
    const ExchangeLoop loop(row.swapped_in, victim);
    ASSERT_TRUE(loop.running());
    for (int start = 1; start <= kStarts; ++start) {
      row.recover();
      struct stat st {};
      const bool kept = ::stat(victim.c_str(), &st) == 0 && (st.st_mode & 07777) == 0750 &&
                        fs::exists(victim / "secret");
      if (!kept) {
        ADD_FAILURE() << "the user's folder changed at start " << start;
        write_file(victim / "secret", "keep");
        fs::permissions(victim, fs::perms(0750));
        break;
      }
    }
  }
}

// A journal is followed only to this application's bundle, the user's, in a folder no other
// user may change, reached without a link: anything else is said in the log and changes
// nothing but the journal, which goes.
TEST_F(BundleInstall, JournalsNamingAnythingButTheUsersBundleChangeNothing) {
  const fs::path home = dir_ / "home";
  write_file(home / "Documents/thesis.txt", "thesis");
  write_file(home / "Documents/.thesis.txt.update-backup/draft", "draft");
  make_bundle(home / "Other.app", "org.example.other");
  write_file(home / ".Other.app.update-Keep00/x", "x");
  make_bundle(dir_ / "elsewhere/Pavrin.app.old");
  const fs::path moved = dir_ / "moved";
  fs::create_directories(moved);
  write_file(moved / ".Pavrin.app.restore", ".Pavrin.app.update-Ab12Cd/Pavrin.app.old");
  fs::create_directory_symlink(dir_ / "elsewhere", moved / ".Pavrin.app.update-Ab12Cd");
  make_bundle(home / "Pavrin.app");
  write_file(home / ".Pavrin.app.update-Keep00/x", "x");
  fs::create_directory_symlink(home, dir_ / "home-link");
  const fs::path open = dir_ / "open";
  make_bundle(open / "Pavrin.app");
  write_file(open / ".Pavrin.app.update-Keep00/x", "x");
  fs::permissions(open, fs::perms(0777));
  struct Row {
    const char* name;
    fs::path bundle;
    std::string why;  // the end of the log line
    bool needs_other_user = false;
    std::string removed{};  // the user's restore record, which goes once read
  };
  const std::string not_ours = "it is not the user's bundle of net.pavrin.macos";
  const Row rows[] = {
      {"a plain file", home / "Documents/thesis.txt", not_ours},
      {"another application's bundle", home / "Other.app", not_ours},
      {"a path through a link", dir_ / "home-link/Pavrin.app",
       "its folder cannot be reached without following a link"},
      {"a bundle in a folder all may write", open / "Pavrin.app",
       "other users may change its folder"},
      {"a bundle put back from a staging folder that is a link", moved / "Pavrin.app",
       "what it names is not the user's bundle of net.pavrin.macos", false,
       "moved/.Pavrin.app.restore "},
      {"a folder of another user's whose record names the user's folders through a link",
       dir_ / "theirs/Pavrin.app", "other users may change its folder", true},
  };
  if (::geteuid() == 0) {
    fs::permissions(dir_.path(), fs::perms(0755));
    write_file(dir_ / "theirs/.Pavrin.app.restore", ".Pavrin.app.update-Ab12Cd/Documents");
    fs::create_directory_symlink(home, dir_ / "theirs/.Pavrin.app.update-Ab12Cd");
    give_to_other_user(dir_ / "theirs");
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needs_other_user && ::geteuid() != 0) continue;
    auto before = tree_of(dir_.path());
    if (!row.removed.empty()) {
      std::erase_if(before, [&](const std::string& line) { return line.starts_with(row.removed); });
    }
    write_file(site_.swap_journal, row.bundle.string());
    const Recovery r = recover_journal(site_);
    EXPECT_TRUE(r.done);
    EXPECT_TRUE(std::any_of(r.ignored.begin(), r.ignored.end(), [&](const std::string& line) {
      return line.ends_with(row.why);
    })) << ::testing::PrintToString(r.ignored);
    EXPECT_FALSE(fs::exists(fs::symlink_status(site_.swap_journal)));
    const auto after = tree_of(dir_.path());
    EXPECT_EQ(after, before);
  }
}

// A journal or restore record of any size costs one look at its size: the start goes on, the
// file goes when the user may remove it, and the log says why it was ignored.
TEST_F(BundleInstall, HugeJournalsAndRecordsAreIgnoredUnread) {
  const fs::path record = dir_ / ".Pavrin.app.restore";
  const fs::path shared = dir_ / "shared";
  const fs::path shared_record = shared / ".Pavrin.app.restore";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(01777));
  make_bundle(shared / "Pavrin.app");
  constexpr off_t kGiB = off_t{1} << 30;
  struct Row {
    const char* name;
    fs::path file;
    off_t size;
    std::function<Recovery()> recover;
    std::string line;  // the log line
    bool stays = false;
  };
  const auto held = [](const fs::path& file, off_t size) {
    return file.string() + " is ignored: it holds " + std::to_string(size) +
           " bytes, more than 4096";
  };
  const auto journal = [&] { return recover_journal(site_); };
  const auto own = [&] { return recover(); };
  std::vector<Row> rows = {
      {"a journal of 1 GiB", site_.swap_journal, kGiB, journal,
       "the update journal " + held(site_.swap_journal, kGiB)},
      {"a journal of 4 GiB", site_.swap_journal, 4 * kGiB, journal,
       "the update journal " + held(site_.swap_journal, 4 * kGiB)},
      {"a record of 1 GiB", record, kGiB, own, "the restore record " + held(record, kGiB)},
      {"a record of 4 GiB", record, 4 * kGiB, own, "the restore record " + held(record, 4 * kGiB)},
  };
  if (::geteuid() == 0) {
    fs::permissions(dir_.path(), fs::perms(0755));
    rows.push_back(
        {"another user's record of 1 GiB beside the user's bundle in a sticky folder",
         shared_record, kGiB, [&] { return recover_bundle(shared / "Pavrin.app", site_); },
         "the restore record " + shared_record.string() + " is ignored: it belongs to another user",
         true});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      UniqueFd fd(::open(row.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      ASSERT_TRUE(fd.valid());
      ASSERT_EQ(::ftruncate(fd.get(), row.size), 0);
    }
    if (row.stays) give_to_other_user(row.file);
    const Recovery r = row.recover();
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.ignored, std::vector<std::string>{row.line});
    EXPECT_EQ(fs::exists(row.file), row.stays);
    EXPECT_EQ(slurp(bundle_ / "Contents/MacOS/pavrin"), "old program");
    fs::remove(row.file);
  }
}

}  // namespace
}  // namespace pavrin::shell
