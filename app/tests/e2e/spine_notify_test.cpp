// The notification rule on the real shell: a desktop notification reaches the session's
// notification service only while the user is not looking at the main window and only with
// `notifications` on. Runs on a display with a D-Bus session bus of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "fake_notification_service.h"
#include "main/main_window.h"
#include "main/shell_desktop.h"
#include "main/startup.h"
#include "pavrin/testing/eventually.h"
#include "pavrin/testing/temp_dir.h"
#include "pavrin/ui/interface.h"
#include "state/notices.h"

namespace pavrin::testing {
namespace {

using namespace std::chrono_literals;
using shell::testing::FakeNotificationService;

template <class F>
bool eventually(F ok, std::chrono::milliseconds limit = 5s) {
  return testing::eventually(ok, limit, 20ms);
}

const char* const kEnglishUpdate =
    "Update available|Pavrin 9.9 is ready to install. Open the app to update.";

struct Outcome {
  std::size_t hidden = 0;  // notices after one sent while hidden
  bool focused = false;    // the window came to the front, no longer minimized
  // Notices that arrived before the one in English sent while hidden again, after one sent
  // while in front and one with notifications off. They arrive in the order sent, so the
  // English one is the mark that the two before it had their turn.
  std::size_t before_english = 0;
  bool english_arrived = false;
};

// On a worker thread, as the application's tasks run.
Outcome scenario(App app, FakeNotificationService& service) {
  Outcome o;
  notify_event(app, notice::Expired{});
  eventually([&] { return service.received().size() == 1; });
  o.hidden = service.received().size();

  show_main_window(app);
  // Everything the rule reads, and for a while: a window shown from minimized reports focus and
  // the end of the minimized state one after the other, and its focus can flicker meanwhile.
  int steady = 0;
  o.focused = eventually([&] {
    auto w = app.desktop().window("main");
    auto visible = w ? w->is_visible() : Result<bool>(unexpected("gone"));
    auto minimized = w ? w->is_minimized() : Result<bool>(unexpected("gone"));
    auto focused = w ? w->is_focused() : Result<bool>(unexpected("gone"));
    const bool in_front = visible && *visible && minimized && !*minimized && focused && *focused;
    steady = in_front ? steady + 1 : 0;
    return steady >= 10;
  });
  notify_event(app, notice::UpdateAvailable{"9.9"});  // in front: none

  app.state().inner.lock()->settings.notifications = false;
  hide_main_window(app);
  notify_event(app, notice::UpdateAvailable{"9.9"});  // switched off: none

  {
    auto inner = app.state().inner.lock();
    inner->settings.notifications = true;
    inner->settings.lang = "en";
  }
  notify_event(app, notice::UpdateAvailable{"9.9"});
  o.english_arrived = eventually([&] {
    const auto got = service.received();
    const auto at = std::find(got.begin(), got.end(), kEnglishUpdate);
    o.before_english = static_cast<std::size_t>(at - got.begin());
    return at != got.end();
  });
  return o;
}

TEST(Notifications, ReachTheServiceOnlyWhenTheRuleAllows) {
  FakeNotificationService service;
  ASSERT_TRUE(service.owned());
  TempDir home;
  ScopedEnv env("HOME", home.path().string());

  auto context = shell::build_context(ui::app_config_json(), ui::interface_files());
  ASSERT_TRUE(context.ok());
  shell::ShellOptions options;
  options.instance_id = "net.pavrin.test.notify" + std::to_string(::getpid());
  Runtime runtime(1, 1);  // outlives the shell's state, whose channels use its executor
  shell::Shell shell(std::move(*context), options);
  ShellDesktop desktop(shell);

  Outcome outcome;
  std::thread worker;
  shell.on_setup([&](shell::Shell& s) -> Status {
    Status up = setup_app(s, desktop, runtime, /*start_minimized=*/true);
    if (!up) return up;
    App app(desktop, runtime, *s.state<AppState>());
    worker = std::thread([&s, &service, &outcome, app] {
      outcome = scenario(app, service);
      s.exit(0);
    });
    return {};
  });
  char arg0[] = "spine_notify_test";
  char* argv[] = {arg0, nullptr};
  const int status = shell.run(1, argv);
  if (worker.joinable()) worker.join();
  runtime.shutdown();

  EXPECT_EQ(status, 0);
  EXPECT_EQ(outcome.hidden, 1u);
  EXPECT_TRUE(outcome.focused);
  EXPECT_TRUE(outcome.english_arrived);
  EXPECT_EQ(outcome.before_english, 1u) << "one sent in front or switched off arrived";
  const auto got = service.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0],
            "Подписка закончилась|Продлите её в личном кабинете или в Telegram-боте, чтобы "
            "продолжить пользоваться Pavrin.");
  EXPECT_EQ(got[1], kEnglishUpdate);
}

}  // namespace
}  // namespace pavrin::testing
