// The shell's event loop with a hidden window: notifications reach the session's
// notification service, the tray builds, window queries answer from other threads, and
// per-type state is found again. Runs on a display with a D-Bus session bus of its own.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "fake_notification_service.h"
#include "pavrin/shell/shell.h"
#include "pavrin/testing/eventually.h"
#include "pavrin/ui/interface.h"

namespace pavrin::shell {
const AssetTable& test_page_files();
}

namespace {

using namespace pavrin::shell;
using pavrin::shell::testing::FakeNotificationService;

struct Counter {
  int value = 41;
};

TEST(ShellRuntime, NotificationTrayWindowQueriesAndState) {
  FakeNotificationService service;
  ASSERT_TRUE(service.owned());

  auto context = build_context(pavrin::ui::app_config_json(), test_page_files());
  ASSERT_TRUE(context.ok());
  ShellOptions options;
  options.instance_id = "net.pavrin.test.runtime" + std::to_string(getpid());
  Shell shell(std::move(*context), options);

  std::atomic<bool> worker_done{false};
  std::string worker_result;
  std::thread worker;
  shell.on_setup([&](Shell& s) -> pavrin::Status {
    EXPECT_TRUE(s.manage(std::make_shared<Counter>()));
    EXPECT_FALSE(s.manage(std::make_shared<Counter>()));  // one object per type
    WindowOptions o;
    o.label = "main";
    o.visible = false;
    auto w = s.create_window(o);
    if (!w) return pavrin::unexpected(w.error());
    EXPECT_FALSE(s.create_window(o).ok());  // labels are unique

    static const unsigned char kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    TrayOptions t;
    t.id = "main";
    t.icon_png.assign(reinterpret_cast<const char*>(kPng), sizeof kPng);
    t.tooltip = "Pavrin";
    t.menu = {{"show", "Open Pavrin"}, {"", ""}, {"quit", "Quit"}};
    auto tray = s.create_tray(std::move(t));
    if (!tray) return pavrin::unexpected(tray.error());
    TrayOptions no_icon;
    no_icon.id = "bad";
    EXPECT_FALSE(s.create_tray(std::move(no_icon)).ok());

    // From another thread, as the application's tasks do.
    worker = std::thread([&s, &worker_result, &worker_done, tray = *tray]() mutable {
      auto main = s.window("main");
      auto visible =
          main ? main->is_visible() : pavrin::Result<bool>(pavrin::unexpected("no window"));
      auto missing = s.window("other");
      auto state = s.state<Counter>();
      worker_result = std::string(visible.ok() && !*visible ? "hidden" : "?") + "," +
                      (missing ? "?" : "no other") + "," +
                      (state ? std::to_string(state->value) : "?") + "," +
                      (tray.set_tooltip("Pavrin — protected").ok() ? "tooltip" : "?") + "," +
                      (tray.set_item_text("toggle", "x").ok() ? "?" : "no toggle");
      s.notify("Update available", "Pavrin 9.9 is ready to install.");
      worker_done = true;
    });
    return {};
  });

  // Ends the loop once the notice has arrived (or after a while).
  bool noticed = false;
  std::thread watchdog([&] {
    noticed = pavrin::testing::eventually([&] { return !service.last().empty(); },
                                          std::chrono::seconds(10), std::chrono::milliseconds(50));
    shell.exit(3);
  });
  char arg0[] = "shell_runtime_test";
  char* argv[] = {arg0, nullptr};
  const int status = shell.run(1, argv);
  watchdog.join();
  if (worker.joinable()) worker.join();

  EXPECT_EQ(status, 3);
  EXPECT_TRUE(noticed) << "the notice at the notification service";
  EXPECT_TRUE(worker_done);
  EXPECT_EQ(worker_result, "hidden,no other,41,tooltip,no toggle");
  EXPECT_EQ(service.last(), "Update available|Pavrin 9.9 is ready to install.");
}

}  // namespace
