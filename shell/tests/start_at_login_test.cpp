#include <gtest/gtest.h>

#include <filesystem>

#include "pavrin/testing/temp_dir.h"
#include "start_at_login.h"

namespace {

namespace fs = std::filesystem;
using pavrin::shell::gtk::exec_argument;
using pavrin::shell::gtk::StartAtLogin;

TEST(StartAtLogin, ExecArguments) {
  const std::pair<const char*, const char*> cases[] = {
      {"--minimized", "--minimized"},
      {"/opt/pavrin/bin/pavrin", "/opt/pavrin/bin/pavrin"},
      {"/home/a b/pavrin", "\"/home/a b/pavrin\""},
      {"/tmp/$HOME/x", "\"/tmp/\\\\$HOME/x\""},
      {"/tmp/back\\slash", "\"/tmp/back\\\\\\\\slash\""},
      {"/tmp/100%", "/tmp/100%%"},
      {"/tmp/q\"uote", "\"/tmp/q\\\\\"uote\""},
      {"", "\"\""},
  };
  for (const auto& [arg, want] : cases) {
    auto got = exec_argument(arg);
    ASSERT_TRUE(got.ok()) << arg;
    EXPECT_EQ(*got, want) << arg;
  }
  EXPECT_FALSE(exec_argument("/tmp/new\nline").ok());
}

class StartAtLoginFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }
  pavrin::testing::TempDir tmp_;
  const fs::path& dir_ = tmp_.path();
};

TEST_F(StartAtLoginFiles, EnableWritesTheEntryAndDisableRemovesIt) {
  const fs::path entry = dir_ / "config" / "autostart" / "net.pavrin.macos.desktop";
  StartAtLogin item(entry, "Pavrin", "/opt/Pavrin App/pavrin", {"--minimized"});
  EXPECT_FALSE(item.enabled());
  EXPECT_TRUE(item.disable().ok());  // nothing to remove is fine

  ASSERT_TRUE(item.enable().ok());
  EXPECT_TRUE(item.enabled());
  EXPECT_EQ(pavrin::testing::slurp(entry),
            "[Desktop Entry]\nType=Application\nName=Pavrin\n"
            "Exec=\"/opt/Pavrin App/pavrin\" --minimized\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_FALSE(fs::exists(entry.string() + ".tmp"));
  EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  ASSERT_TRUE(item.enable().ok());  // again: replaced, still one entry
  ASSERT_TRUE(item.disable().ok());
  EXPECT_FALSE(item.enabled());
}

TEST_F(StartAtLoginFiles, AProgramPathAnEntryCannotCarryFails) {
  StartAtLogin item(dir_ / "autostart" / "x.desktop", "Pavrin", "/opt/bad\npath", {"--minimized"});
  EXPECT_FALSE(item.enable().ok());
  EXPECT_FALSE(item.enabled());
}

}  // namespace
