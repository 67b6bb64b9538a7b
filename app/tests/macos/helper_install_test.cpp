// Installing the helper: the texts the installation builds, and the whole installation as an
// unprivileged user (a child of the test) through the osascript and launchctl stand-ins, with
// the administrator agent standing in for the password prompt and a private view standing in
// for the Mac's folders.

#include "macos/helper_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "helper_test_support.h"
#include "macos/file_digest.h"
#include "pavrin/testing/temp_dir.h"
#include "support/as_user.h"
#include "support/fake_helper.h"
#include "support/mac_admin.h"

namespace pavrin {
namespace {

using helper::testing::kOtherUid;
using helper::testing::kTestGid;
using helper::testing::kTestUid;
using pavrin::testing::FakeHelper;
using pavrin::testing::MacAdmin;
using pavrin::testing::process_alive;
using pavrin::testing::run_as_user;
using pavrin::testing::slurp;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(HelperInstallTexts, ShellQuote) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "''"},
      {"/Applications/Pavrin.app", "'/Applications/Pavrin.app'"},
      {"it's", R"('it'\''s')"},
      {"''", R"(''\'''\''')"},
      {"a b \"c\" $HOME `x` \\", "'a b \"c\" $HOME `x` \\'"},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(shell_quote(text), quoted) << text;
}

TEST(HelperInstallTexts, LayoutPlistScriptAndAppleScript) {
  const HelperInstallLayout layout = helper_install_layout(501);
  EXPECT_EQ(layout.label, "net.pavrin.macos.helper.501");
  EXPECT_EQ(layout.install_folder, "/Library/PrivilegedHelperTools/net.pavrin.macos/501");
  EXPECT_EQ(layout.installed_helper,
            "/Library/PrivilegedHelperTools/net.pavrin.macos/501/pavrin-helper");
  EXPECT_EQ(layout.installed_sing_box,
            "/Library/PrivilegedHelperTools/net.pavrin.macos/501/sing-box");
  EXPECT_EQ(layout.plist_path, "/Library/LaunchDaemons/net.pavrin.macos.helper.501.plist");
  EXPECT_EQ(layout.log_file, "/var/log/net.pavrin.macos.helper.501.log");

  const std::string plist = launch_daemon_plist(layout, 501, 20);
  EXPECT_EQ(plist,
            R"(<?xml version="1.0" encoding="UTF-8"?><!DOCTYPE plist PUBLIC )"
            R"("-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)"
            R"(<plist version="1.0"><dict><key>Label</key>)"
            R"(<string>net.pavrin.macos.helper.501</string><key>ProgramArguments</key><array>)"
            R"(<string>/Library/PrivilegedHelperTools/net.pavrin.macos/501/pavrin-helper</string>)"
            R"(<string>daemon</string><string>501</string><string>20</string></array>)"
            R"(<key>RunAtLoad</key><true/><key>KeepAlive</key><true/>)"
            R"(<key>StandardOutPath</key><string>/var/log/net.pavrin.macos.helper.501.log</string>)"
            R"(<key>StandardErrorPath</key><string>/var/log/net.pavrin.macos.helper.501.log)"
            R"(</string></dict></plist>)");

  const std::string hex_a(64, 'a');
  const std::string hex_b(64, 'b');
  const std::string script = install_script(
      layout, {"/Users/o'neil/P.app/pavrin-helper", "/Users/o'neil/P.app/sing-box", hex_a, hex_b},
      "<a \"b\">");
  const std::string folder = "'/Library/PrivilegedHelperTools/net.pavrin.macos/501'";
  const std::string helper = "'/Library/PrivilegedHelperTools/net.pavrin.macos/501/pavrin-helper'";
  const std::string sing_box = "'/Library/PrivilegedHelperTools/net.pavrin.macos/501/sing-box'";
  const std::string plist_path = "'/Library/LaunchDaemons/net.pavrin.macos.helper.501.plist'";
  const std::string undo = "/bin/rm -f " + helper + " " + sing_box + " " + plist_path;
  const std::string quoted_helper = "'/Users/o'\\''neil/P.app/pavrin-helper'";
  const std::string quoted_sing_box = "'/Users/o'\\''neil/P.app/sing-box'";
  const std::vector<std::string> lines = {
      "set -eu",
      "/bin/launchctl bootout system/net.pavrin.macos.helper.501 2>/dev/null || true",
      "/usr/bin/install -d -o root -g wheel -m 755 " + folder,
      "/bin/chmod 700 " + folder,
      "if [ -L " + quoted_helper + " ] || [ -L " + quoted_sing_box + " ]; then " + undo +
          "; echo 'pavrin-helper or sing-box is a symbolic link' >&2; exit 1; fi",
      "/usr/bin/install -o root -g wheel -m 755 " + quoted_helper + " " + helper,
      "/usr/bin/install -o root -g wheel -m 755 " + quoted_sing_box + " " + sing_box,
      "if [ \"$(/usr/bin/shasum -a 256 < " + helper + ")\" != '" + hex_a + "  -' ] || [ \"$(" +
          "/usr/bin/shasum -a 256 < " + sing_box + ")\" != '" + hex_b + "  -' ]; then " + undo +
          "; echo 'pavrin-helper or sing-box is not the file the application checked' >&2; exit "
          "1; fi",
      "/bin/chmod 755 " + folder,
      "/usr/bin/printf '%s' '<a \"b\">' > " + plist_path,
      "/usr/sbin/chown root:wheel " + plist_path,
      "/bin/chmod 644 " + plist_path,
      "/bin/launchctl bootstrap system " + plist_path,
  };
  std::string joined;
  for (const std::string& line : lines) joined += (joined.empty() ? "" : "\n") + line;
  EXPECT_EQ(script, joined);

  EXPECT_EQ(administrator_applescript("a \"b\" \\ c\nd\te"),
            R"(do shell script "a \"b\" \\ c\nd\te" with administrator privileges)");
}

// An application bundle in a folder whose name has a quote and spaces.
struct Bundle {
  fs::path helper;
  fs::path sing_box;
};
Bundle make_bundle(const MacAdmin& mac, std::string_view name, bool with_sing_box = true,
                   std::string_view helper_text = {}) {
  const fs::path service =
      mac.scratch() / name / "It's a \"test\" bundle" / "Pavrin.app/Contents/Resources/service";
  fs::create_directories(service);
  for (fs::path p = service; p != mac.scratch(); p = p.parent_path()) {
    fs::permissions(p, fs::perms(0755));
  }
  Bundle b{service / "pavrin-helper", service / "sing-box"};
  if (helper_text.empty()) {
    fs::copy_file(PAVRIN_HELPER_PROGRAM, b.helper);
  } else {
    pavrin::testing::write_file(b.helper, helper_text);
    fs::permissions(b.helper, fs::perms(0755));
  }
  if (with_sing_box) fs::copy_file(PAVRIN_TEST_SING_BOX, b.sing_box);
  return b;
}

HelperClientConfig client_of(const MacAdmin& mac) {
  HelperClientConfig config;
  config.socket_folder = mac.mac_path("/var/run").string();
  return config;
}

// The installation as `uid`, then what "hello" and the service object say.
std::string install_as(uid_t uid, const fs::path& helper, const HelperClientConfig& config,
                       const SystemRoot& system = SystemRoot::built_in()) {
  return run_as_user(uid, uid == kTestUid ? kTestGid : uid,
                     [&] {
                       const Status installed = install_helper_service(helper, system, config);
                       return installed ? std::string("ok") : installed.error();
                     })
      .value_or("<the child failed>");
}

std::string service_as(uid_t uid, const HelperClientConfig& config) {
  return run_as_user(uid, uid == kTestUid ? kTestGid : uid,
                     [&] { return refresh_service_info(config).info.to_json().dump(); })
      .value_or("<the child failed>");
}

const std::string kCurrent = R"({"installed":true,"outdated":false,"version":"0.1.0"})";

class HelperInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the administrator agent";
  }
};

TEST_F(HelperInstallTest, InstallsStartsAndReinstalls) {
  MacAdmin mac({kTestUid});
  const Bundle bundle = make_bundle(mac, "one");
  const HelperClientConfig config = client_of(mac);
  const HelperInstallLayout layout = helper_install_layout(kTestUid);

  EXPECT_EQ(service_as(kTestUid, config), R"({"installed":false,"outdated":false,"version":null})");
  ASSERT_EQ(install_as(kTestUid, bundle.helper, config), "ok");
  EXPECT_EQ(service_as(kTestUid, config), kCurrent);

  // The files landed at their macOS paths, with the modes of the script.
  struct stat st {};
  for (const auto& [path, mode] :
       std::vector<std::pair<std::string, mode_t>>{{layout.install_folder, 0755},
                                                   {layout.installed_helper, 0755},
                                                   {layout.installed_sing_box, 0755},
                                                   {layout.plist_path, 0644}}) {
    ASSERT_EQ(::stat(mac.mac_path(path).c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
    EXPECT_EQ(st.st_uid, 0u) << path;
    EXPECT_EQ(st.st_gid, 0u) << path;  // wheel
  }
  EXPECT_EQ(slurp(mac.mac_path(layout.plist_path)),
            launch_daemon_plist(layout, kTestUid, kTestGid));
  EXPECT_EQ(slurp(mac.mac_path(layout.installed_helper)), slurp(PAVRIN_HELPER_PROGRAM));
  EXPECT_TRUE(fs::exists(mac.mac_path(layout.log_file)));
  EXPECT_EQ(mac.records("launchctl", "calls"),
            (std::vector<std::string>{"bootout system/" + layout.label,
                                      "bootstrap system " + layout.plist_path}));

  // The installed helper runs a tunnel from its own folder.
  const std::string started =
      run_as_user(kTestUid, kTestGid, [&] {
        TunStartRequest r;
        r.socks_port = 17808;
        r.direct_apps = {"/Applications/Pavrin.app/Contents/MacOS/pavrin"};
        r.app_routes = Json::parse(R"({"enabled":false,"entries":[],"mode":"bypass"})");
        std::optional<TunSession> none;
        auto s = start_tun_via_helper(config, none, r);
        return s ? std::string("ok") : s.error();
      }).value_or("<the child failed>");
  EXPECT_EQ(started, "ok");
  EXPECT_TRUE(fs::exists(mac.mac_path(layout.install_folder + "/tun.json")));

  // Again: the old daemon is stopped and a new one answers.
  const std::vector<pid_t> first = mac.daemon_starts(layout.label);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(install_as(kTestUid, bundle.helper, config), "ok");
  const std::vector<pid_t> both = mac.daemon_starts(layout.label);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_NE(both[1], both[0]);
  EXPECT_FALSE(process_alive(both[0]));
  EXPECT_TRUE(process_alive(both[1]));
  EXPECT_EQ(service_as(kTestUid, config), kCurrent);
}

TEST_F(HelperInstallTest, TwoUsersGetTwoDaemons) {
  MacAdmin mac({kTestUid, kOtherUid});
  const Bundle bundle = make_bundle(mac, "shared");
  const HelperClientConfig config = client_of(mac);
  ASSERT_EQ(install_as(kTestUid, bundle.helper, config), "ok");
  ASSERT_EQ(install_as(kOtherUid, bundle.helper, config), "ok");
  EXPECT_EQ(service_as(kTestUid, config), kCurrent);
  EXPECT_EQ(service_as(kOtherUid, config), kCurrent);
  for (uid_t uid : {kTestUid, kOtherUid}) {
    const HelperInstallLayout layout = helper_install_layout(uid);
    EXPECT_TRUE(fs::exists(mac.mac_path(layout.installed_helper))) << uid;
    EXPECT_TRUE(fs::exists(mac.mac_path(layout.plist_path))) << uid;
    EXPECT_TRUE(
        fs::exists(mac.mac_path("/var/run/net.pavrin.macos." + std::to_string(uid) + ".sock")))
        << uid;
    EXPECT_EQ(mac.daemon_starts(layout.label).size(), 1u) << uid;
  }
}

// The digests root checks the copies against come from the files themselves: never through
// a link (also one to a file the application could read), never from anything but a file.
TEST(FileDigest, OnlyOfTheRegularFileItself) {
  pavrin::testing::TempDir dir;
  pavrin::testing::write_file(dir / "abc", "abc");
  fs::create_symlink(dir / "abc", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const auto plain = regular_file_sha256(dir / "abc");
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(*plain, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::pair<const char*, int> refused[] = {
      {"link", ELOOP}, {"fifo", EINVAL}, {".", EINVAL}, {"missing", ENOENT}};
  for (const auto& [name, error] : refused) {
    const auto digest = regular_file_sha256(dir / name);
    ASSERT_FALSE(digest.ok()) << name;
    EXPECT_EQ(digest.error(), error) << name;
  }
}

TEST_F(HelperInstallTest, FailuresBeforeAndAtThePrompt) {
  MacAdmin mac({kTestUid});
  const HelperClientConfig config = client_of(mac);
  const Bundle good = make_bundle(mac, "good");
  const Bundle without = make_bundle(mac, "without", false);

  // Nothing reaches osascript.
  EXPECT_EQ(install_as(kTestUid, without.helper, config), "service_install:sing-box missing");
  EXPECT_EQ(install_as(kTestUid, mac.scratch() / "nowhere" / "pavrin-helper", config),
            "service_install:No such file or directory (os error 2)");
  EXPECT_TRUE(mac.records("osascript", "calls").empty());
  pavrin::testing::TempDir empty_root;
  fs::permissions(empty_root.path(), fs::perms(0755));
  EXPECT_EQ(install_as(kTestUid, good.helper, config, SystemRoot(empty_root.path())),
            "service_install:No such file or directory (os error 2)");

  // The prompt cancelled, and a failing script.
  mac.knob("osascript", "cancel");
  EXPECT_EQ(install_as(kTestUid, good.helper, config), "service_install_cancelled");
  fs::remove(mac.state() / "osascript" / "cancel");
  mac.knob("osascript", "fail-script", "install: cannot create directory");
  const std::string failed = install_as(kTestUid, good.helper, config);
  EXPECT_EQ(failed.rfind("service_install:0:", 0), 0u) << failed;
  EXPECT_NE(failed.find(": execution error: install: cannot create directory (1)\n"),
            std::string::npos)
      << failed;
  fs::remove(mac.state() / "osascript" / "fail-script");

  // Each prompt saw the whole script, the bundle path intact.
  const HelperInstallLayout layout = helper_install_layout(kTestUid);
  const std::string expected = administrator_applescript(
      install_script(layout,
                     {fs::canonical(good.helper).string(), fs::canonical(good.sing_box).string(),
                      *regular_file_sha256(good.helper), *regular_file_sha256(good.sing_box)},
                     launch_daemon_plist(layout, kTestUid, kTestGid)));
  const auto calls = mac.records("osascript", "calls");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(Json::parse(calls[0]).get<std::string>(), expected);
  EXPECT_EQ(Json::parse(calls[1]).get<std::string>(), expected);
  EXPECT_TRUE(mac.records("launchctl", "calls").empty());
}

TEST_F(HelperInstallTest, AScriptThatFailsAsRootReportsItsError) {
  MacAdmin mac({kTestUid});
  const HelperClientConfig config = client_of(mac);
  const Bundle good = make_bundle(mac, "good");
  // The install folder's place is taken by a file: line 3 fails.
  fs::create_directories(mac.mac_path("/Library/PrivilegedHelperTools/net.pavrin.macos"));
  pavrin::testing::write_file(mac.mac_path(helper_install_layout(kTestUid).install_folder),
                              "not a folder");
  const std::string failed = install_as(kTestUid, good.helper, config);
  EXPECT_EQ(failed.rfind("service_install:0:", 0), 0u) << failed;
  EXPECT_NE(failed.find("execution error: "), std::string::npos) << failed;
  EXPECT_EQ(failed.back(), '\n');
  EXPECT_EQ(mac.records("launchctl", "calls").size(), 1u);  // the bootout only
}

TEST_F(HelperInstallTest, AnOldHelperThatKeepsAnsweringIsNotResponding) {
  MacAdmin mac({kTestUid});
  HelperClientConfig config = client_of(mac);
  config.timings.install_retry_pause = 5ms;
  // The new program never takes the socket; the old one answers its version throughout.
  const Bundle bundle = make_bundle(mac, "quiet", true, "#!/bin/sh\nexec sleep 600\n");
  std::vector<pavrin::testing::ConnectionScript> scripts(
      kInstallHelloAttempts + 5,
      pavrin::testing::ConnectionScript{"{\"ok\":true,\"version\":\"0.0.9\"}\n"});
  FakeHelper old_helper(
      mac.mac_path("/var/run/net.pavrin.macos." + std::to_string(kTestUid) + ".sock").string(),
      scripts);
  EXPECT_EQ(install_as(kTestUid, bundle.helper, config), "service_install:not responding");
  EXPECT_EQ(old_helper.received().size(), static_cast<std::size_t>(kInstallHelloAttempts));
  EXPECT_EQ(mac.daemon_starts(helper_install_layout(kTestUid).label).size(), 1u);
}

// What another process of the same user does to the bundle before or while the administrator
// prompt is up: root installs only the files the application checked, or nothing at all.
TEST_F(HelperInstallTest, RootInstallsOnlyTheCheckedFiles) {
  MacAdmin mac({kTestUid});
  const HelperClientConfig config = client_of(mac);
  const HelperInstallLayout layout = helper_install_layout(kTestUid);
  const fs::path secret = mac.scratch() / "root-only";
  pavrin::testing::write_file(secret, "root's secret");
  fs::permissions(secret, fs::perms(0600));
  const fs::path ran = mac.scratch() / "users-program-ran";
  const std::string users_program =
      "#!/bin/sh\nid -u >> " + shell_quote(ran.string()) + "\nexec sleep 600\n";
  // The user's own folder with its own program beside a real sing-box.
  const fs::path own = mac.scratch() / "own";
  fs::create_directories(own);
  pavrin::testing::write_file(own / "pavrin-helper", users_program);
  fs::permissions(own / "pavrin-helper", fs::perms(0755));
  fs::copy_file(PAVRIN_TEST_SING_BOX, own / "sing-box");
  const fs::path script_copy = mac.scratch() / "users-program";
  pavrin::testing::write_file(script_copy, users_program);
  fs::permissions(script_copy, fs::perms(0755));
  for (const fs::path& p : {own, own / "pavrin-helper", own / "sing-box", script_copy}) {
    ASSERT_EQ(::chown(p.c_str(), kTestUid, kTestGid), 0);
  }

  struct Row {
    const char* name;
    std::optional<fs::path> sing_box_link;  // before the installation starts, to this
    std::string during;                     // the command run as the user while the prompt is up
    std::string error_part;                 // in the installation's error
  };
  const auto q = [](const fs::path& p) { return shell_quote(p.string()); };
  const auto rows = [&](const Bundle& b) {
    const fs::path service = b.helper.parent_path();
    return std::vector<Row>{
        {"sing-box is a link to a root-only file", secret, "", "service_install:sing-box missing"},
        // The application itself could read it: it must still not follow the link.
        {"sing-box is a link to a file the user can read", own / "sing-box", "",
         "service_install:sing-box missing"},
        {"pavrin-helper replaced by the user's program", std::nullopt,
         "cp " + q(script_copy) + " " + q(service / "new") + " && mv -f " + q(service / "new") +
             " " + q(b.helper),
         "is not the file the application checked"},
        {"sing-box replaced by the user's program", std::nullopt,
         "cp " + q(script_copy) + " " + q(service / "new") + " && mv -f " + q(service / "new") +
             " " + q(b.sing_box),
         "is not the file the application checked"},
        {"pavrin-helper replaced by a link to a root-only file", std::nullopt,
         "ln -s " + q(secret) + " " + q(service / "new") + " && mv -f " + q(service / "new") + " " +
             q(b.helper),
         "is a symbolic link"},
        {"the service folder swapped for the user's own", std::nullopt,
         "mv " + q(service) + " " + q(service.string() + ".checked") + " && ln -s " + q(own) + " " +
             q(service),
         "is not the file the application checked"},
    };
  };
  for (std::size_t i = 0;; ++i) {
    const Bundle bundle = make_bundle(mac, "row" + std::to_string(i));
    const std::vector<Row> all = rows(bundle);
    if (i == all.size()) break;
    const Row& row = all[i];
    SCOPED_TRACE(row.name);
    // The user owns the bundle's folders, as an application copied by the user does.
    for (fs::path p = bundle.helper.parent_path(); p != mac.scratch(); p = p.parent_path()) {
      ASSERT_EQ(::chown(p.c_str(), kTestUid, kTestGid), 0);
    }
    if (row.sing_box_link) {
      fs::remove(bundle.sing_box);
      fs::create_symlink(*row.sing_box_link, bundle.sing_box);
    }
    const std::size_t prompts = mac.records("osascript", "calls").size();
    if (!row.during.empty()) mac.knob("osascript", "before-script", row.during);
    const std::string result = install_as(kTestUid, bundle.helper, config);
    fs::remove(mac.state() / "osascript" / "before-script");

    EXPECT_EQ(result.rfind("service_install:", 0), 0u) << result;
    EXPECT_NE(result.find(row.error_part), std::string::npos) << result;
    if (row.sing_box_link) {
      EXPECT_EQ(mac.records("osascript", "calls").size(), prompts);
    }
    for (const std::string& path :
         {layout.installed_helper, layout.installed_sing_box, layout.plist_path}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(mac.mac_path(path)))) << path;
    }
    EXPECT_TRUE(mac.daemon_starts(layout.label).empty());
    EXPECT_FALSE(fs::exists(ran));
  }

  // The honest installation still goes through, with the checked files in place.
  const Bundle honest = make_bundle(mac, "honest");
  ASSERT_EQ(install_as(kTestUid, honest.helper, config), "ok");
  EXPECT_EQ(service_as(kTestUid, config), kCurrent);
  EXPECT_EQ(slurp(mac.mac_path(layout.installed_helper)), slurp(PAVRIN_HELPER_PROGRAM));
  EXPECT_EQ(slurp(mac.mac_path(layout.installed_sing_box)), slurp(PAVRIN_TEST_SING_BOX));
  struct stat st {};
  ASSERT_EQ(::stat(mac.mac_path(layout.install_folder).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(HelperInstallTest, NothingIsLeftRunning) {
  std::vector<pid_t> daemons;
  {
    MacAdmin mac({kTestUid});
    const Bundle bundle = make_bundle(mac, "one");
    ASSERT_EQ(install_as(kTestUid, bundle.helper, client_of(mac)), "ok");
    daemons = mac.daemon_starts(helper_install_layout(kTestUid).label);
    ASSERT_EQ(daemons.size(), 1u);
    EXPECT_TRUE(process_alive(daemons[0]));
  }
  EXPECT_FALSE(process_alive(daemons[0]));
  EXPECT_FALSE(fs::exists("/Library"));
}

}  // namespace
}  // namespace pavrin
