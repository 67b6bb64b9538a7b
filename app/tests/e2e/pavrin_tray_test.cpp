// End to end: the real `pavrin` on a display and a session bus of its own, its tray driven
// through the tray host's D-Bus protocol (a test watcher), the window seen through X11.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pavrin/testing/eventually.h"
#include "pavrin/testing/temp_dir.h"
#include "pavrin/testing/time_scale.h"
#include "status_notifier_watcher.h"
#include "x11_windows.h"

namespace pavrin::testing {
namespace {

using namespace std::chrono_literals;

const char* const kDataDir = "Library/Application Support/net.pavrin.macos";

// A child `pavrin` with HOME in a temp folder; killed and reaped at the end of the scope.
class PavrinProcess {
 public:
  PavrinProcess(const std::filesystem::path& home, std::vector<std::string> args) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("HOME", home.c_str(), 1);
      std::vector<char*> argv;
      std::string program = PAVRIN_PROGRAM;
      argv.push_back(program.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~PavrinProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  PavrinProcess(const PavrinProcess&) = delete;
  PavrinProcess& operator=(const PavrinProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }

  // The exit status once it has ended within the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

template <class F>
bool eventually(F ok, std::chrono::milliseconds limit = 10s) {
  return testing::eventually(ok, limit, 50ms);
}

// A Secret Service that owns its name on the test's bus and never answers: every call to it
// is dropped, as by a keyring daemon that hangs.
class SilentSecretService {
 public:
  SilentSecretService() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address == nullptr) return;
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (bus_ == nullptr) return;
    g_dbus_connection_add_filter(bus_, drop_calls, nullptr, nullptr);
    GVariant* r = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 code = 0;
    if (r != nullptr) {
      g_variant_get(r, "(u)", &code);
      g_variant_unref(r);
    }
    owned_ = code == 1;
  }
  ~SilentSecretService() {
    if (bus_ != nullptr) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
  }
  SilentSecretService(const SilentSecretService&) = delete;
  SilentSecretService& operator=(const SilentSecretService&) = delete;

  [[nodiscard]] bool owned() const { return owned_; }

 private:
  static GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                  gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  GDBusConnection* bus_ = nullptr;
  bool owned_ = false;
};

std::vector<std::string> labels(TrayItemClient& tray) {
  std::vector<std::string> out;
  for (const TrayMenuEntry& e : tray.menu()) out.push_back(e.separator ? "---" : e.label);
  return out;
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run inside scripts/test-session";
    ASSERT_TRUE(watcher_.owned());
  }
  std::filesystem::path data() const { return home_.path() / kDataDir; }

  TempDir home_;
  StatusNotifierWatcher watcher_;
};

TEST_F(TrayTest, MinimizedStartThenShowAndQuitFromTheMenu) {
  // Russian, stored: the page stores a language of its own only on a first start. A backup
  // left by a crash, while no proxy is set: dropped at start.
  write_file(data() / "settings.json",
             R"({"lang": "ru", "proxy_backup": {"enable": 1, "server": "127.0.0.1:17809",
                                                "services": []}})");
  PavrinProcess pavrin(home_.path(), {"--minimized"});
  auto item = watcher_.wait_item(0, 20s);
  ASSERT_TRUE(item) << "the tray item did not register";
  TrayItemClient tray(*item);

  ASSERT_TRUE(eventually([&] { return labels(tray).size() == 4; }));
  EXPECT_EQ(labels(tray),
            (std::vector<std::string>{"Открыть Pavrin", "Подключить", "---", "Выйти"}));
  EXPECT_NE(slurp(data() / "settings.json").find("\"proxy_backup\": null"), std::string::npos);
  EXPECT_EQ(tray.property("Title"), "Pavrin — не защищено");
  // A start that shows the window does so in its set-up, before the tray registers: the
  // display has the window's mapping before the tray's menu answers.
  EXPECT_FALSE(window_viewable(pavrin.pid(), "Pavrin")) << "--minimized shows no window";

  ASSERT_TRUE(tray.click("Открыть Pavrin"));
  EXPECT_TRUE(eventually([&] { return window_viewable(pavrin.pid(), "Pavrin"); }));

  ASSERT_TRUE(tray.click("Выйти"));
  EXPECT_EQ(pavrin.wait_exit(15s), 0);
  EXPECT_TRUE(std::filesystem::exists(data() / "settings.json"));
  const std::string log = slurp(data() / "pavrin.log");
  EXPECT_NE(log.find("[app] exit"), std::string::npos) << log;
}

TEST_F(TrayTest, EnglishTextsToggleAndASecondLaunch) {
  write_file(data() / "settings.json", R"({"lang": "en"})");
  PavrinProcess pavrin(home_.path(), {});
  auto item = watcher_.wait_item(0, 20s);
  ASSERT_TRUE(item);
  TrayItemClient tray(*item);
  ASSERT_TRUE(eventually([&] { return labels(tray).size() == 4; }));
  EXPECT_EQ(labels(tray), (std::vector<std::string>{"Open Pavrin", "Connect", "---", "Quit"}));
  EXPECT_EQ(tray.property("Title"), "Pavrin — not protected");
  EXPECT_TRUE(eventually([&] { return window_viewable(pavrin.pid(), "Pavrin"); }));

  // No subscription: "Connect" finds no server and changes nothing. It tells nothing either:
  // what it changed shows once a second launch has been handed over, well after.
  ASSERT_TRUE(tray.click("Connect"));

  // A second launch hands over and ends; the first keeps its one tray item.
  PavrinProcess second(home_.path(), {"--minimized"});
  EXPECT_EQ(second.wait_exit(20s), 0);
  EXPECT_EQ(watcher_.item_count(), 1u);
  EXPECT_TRUE(window_viewable(pavrin.pid(), "Pavrin"));
  EXPECT_FALSE(pavrin.wait_exit(0ms));
  EXPECT_EQ(labels(tray), (std::vector<std::string>{"Open Pavrin", "Connect", "---", "Quit"}));

  ASSERT_TRUE(tray.click("Quit"));
  EXPECT_EQ(pavrin.wait_exit(15s), 0);
}

// The keyring holds a call for its whole time limit (25 s, twice for a start) and more: the
// window and the tray come up meanwhile, and the stored file stays as it is.
TEST_F(TrayTest, AKeyringThatNeverAnswersHoldsUpNeitherTheTrayNorTheWindow) {
  SilentSecretService keyring;
  ASSERT_TRUE(keyring.owned()) << "the Secret Service name is taken on this bus";
  // One value of settings.json that cannot be read: it alone takes its default, and the start
  // says so; the language is kept.
  write_file(data() / "settings.json", R"({"lang": "en", "socks_port": "17808"})");
  const std::string sealed = "PRNM1" + std::string(60, 'x');  // the keychain is asked for it
  write_file(data() / "subscription.bin", sealed);
  PavrinProcess pavrin(home_.path(), {});

  auto item = watcher_.wait_item(0, 20s);
  ASSERT_TRUE(item) << "the tray item did not register while the keyring was silent";
  EXPECT_TRUE(eventually([&] { return window_viewable(pavrin.pid(), "Pavrin"); }, 20s))
      << "no window while the keyring was silent";
  TrayItemClient tray(*item);
  ASSERT_TRUE(eventually([&] { return labels(tray).size() == 4; }));
  EXPECT_EQ(labels(tray), (std::vector<std::string>{"Open Pavrin", "Connect", "---", "Quit"}));
  EXPECT_EQ(slurp(data() / "subscription.bin"), sealed);
  const std::string reset_line =
      "[app] settings.json: reset to the default: socks_port (invalid type: string \"17808\"";
  EXPECT_NE(slurp(data() / "pavrin.log").find(reset_line), std::string::npos)
      << slurp(data() / "pavrin.log");
}

}  // namespace
}  // namespace pavrin::testing
