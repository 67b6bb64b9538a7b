// The main window and the tray.
#include <gtest/gtest.h>

#include <thread>

#include "main/app_icon.h"
#include "main/main_window.h"
#include "main/startup.h"
#include "pavrin/testing/eventually.h"
#include "spine_fixture.h"

namespace pavrin::testing {
namespace {

using WindowTest = SpineTest;

TEST_F(WindowTest, BuildsTheWindowAndTheTray) {
  ASSERT_TRUE(build_main_window(app()).ok());
  const shell::WindowOptions& w = *desktop_.window_options;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Pavrin");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1120, 720));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(420, 600));
  EXPECT_EQ(std::make_tuple(w.background.r, w.background.g, w.background.b, w.background.a),
            std::make_tuple(10, 11, 17, 255));
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.shadow);
  EXPECT_TRUE(w.centered);

  EXPECT_FALSE(build_tray(app(), "").ok());  // no icon
  inner()->settings.lang = "en";
  ASSERT_TRUE(build_tray(app(), std::string(app_icon_png())).ok());
  const shell::TrayOptions& t = *desktop_.tray_options;
  EXPECT_EQ(t.id, "main");
  EXPECT_TRUE(t.icon_png.starts_with("\x89PNG"));
  EXPECT_EQ(t.tooltip, "Pavrin — not protected");
  ASSERT_EQ(t.menu.size(), 4u);
  EXPECT_EQ(t.menu[0].id, "show");
  EXPECT_EQ(t.menu[0].text, "Open Pavrin");
  EXPECT_EQ(t.menu[1].id, "toggle");
  EXPECT_EQ(t.menu[1].text, "Connect");
  EXPECT_EQ(t.menu[2].id, "");  // separator
  EXPECT_EQ(t.menu[3].id, "quit");
  EXPECT_EQ(t.menu[3].text, "Quit");
  EXPECT_TRUE(state_->tray.lock()->has_value());
}

TEST_F(WindowTest, ShowAndHideEmitVisibility) {
  auto w = desktop_.main_window();
  w->minimized = true;
  show_main_window(app());
  EXPECT_EQ(w->calls(), (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  hide_main_window(app());
  const auto events = desktop_.emitted("app-visibility");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, true);
  EXPECT_EQ(events[1].payload, false);
}

TEST_F(WindowTest, ResizeReportsVisibility) {
  struct Case {
    bool visible, minimized, fail_visible, fail_minimized;
    bool shown;
  };
  const Case cases[] = {
      {true, false, false, false, true},   {true, true, false, false, false},
      {false, false, false, false, false}, {false, false, true, false, true},
      {true, false, false, true, true},
  };
  auto w = desktop_.main_window();
  for (const Case& c : cases) {
    w->visible = c.visible;
    w->minimized = c.minimized;
    w->fail_visible = c.fail_visible;
    w->fail_minimized = c.fail_minimized;
    handle_window_event(app(), *w, shell::WindowEvent(shell::WindowEvent::Kind::Resized));
    EXPECT_EQ(desktop_.emitted("app-visibility").back().payload, c.shown);
  }
  handle_window_event(app(), *w, shell::WindowEvent(shell::WindowEvent::Kind::Focused));
  EXPECT_EQ(desktop_.emitted("app-visibility").size(), std::size(cases));
}

TEST_F(WindowTest, CloseRequest) {
  auto w = desktop_.main_window();
  w->visible = true;
  bool prevented = false;
  handle_window_event(app(), *w,
                      shell::WindowEvent(shell::WindowEvent::Kind::CloseRequested, &prevented));
  EXPECT_TRUE(prevented);
  EXPECT_FALSE(w->visible);
  EXPECT_EQ(desktop_.emitted("app-visibility").back().payload, false);

  inner()->settings.close_to_tray = false;
  prevented = false;
  handle_window_event(app(), *w,
                      shell::WindowEvent(shell::WindowEvent::Kind::CloseRequested, &prevented));
  EXPECT_FALSE(prevented);  // the close goes ahead and the loop ends by itself
  EXPECT_TRUE(desktop_.exits().empty());
}

TEST_F(WindowTest, TrayMenuAndIcon) {
  auto w = desktop_.main_window();
  handle_tray_menu_event(app(), "show");
  EXPECT_TRUE(w->visible);
  handle_tray_menu_event(app(), "nothing");
  EXPECT_TRUE(desktop_.exits().empty());

  w->visible = false;
  handle_tray_icon_event(
      app(), {shell::TrayIconEvent::Button::Right, shell::TrayIconEvent::State::Released});
  handle_tray_icon_event(
      app(), {shell::TrayIconEvent::Button::Left, shell::TrayIconEvent::State::Pressed});
  EXPECT_FALSE(w->visible);
  handle_tray_icon_event(
      app(), {shell::TrayIconEvent::Button::Left, shell::TrayIconEvent::State::Released});
  EXPECT_TRUE(w->visible);

  inner()->conn.status = ConnStatus::on;
  handle_tray_menu_event(app(), "quit");
  EXPECT_EQ(desktop_.exits(), std::vector<int>{0});
  EXPECT_EQ(inner()->conn.status, ConnStatus::off);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "settings.json"));
}

TEST_F(WindowTest, TrayToggleStopsAConnectionAttempt) {
  inner()->conn.status = ConnStatus::connecting;
  handle_tray_menu_event(app(), "toggle");  // returns at once; the task does the work
  EXPECT_TRUE(testing::eventually([&] { return inner()->generation != 0; }, std::chrono::seconds(5),
                                  std::chrono::milliseconds(5)));
  EXPECT_EQ(inner()->generation, 1u);
  EXPECT_EQ(inner()->conn.status, ConnStatus::off);
}

TEST_F(WindowTest, SecondInstanceShowsTheWindow) {
  auto w = desktop_.main_window();
  w->minimized = true;
  on_second_instance(app(), {"pavrin", "--minimized"}, "/");
  EXPECT_TRUE(w->visible);
  EXPECT_FALSE(w->minimized);
  EXPECT_TRUE(w->focused);
}

TEST(StartArguments, MinimizedOnlyWhenExact) {
  struct Case {
    std::vector<std::string> args;
    bool minimized;
  };
  const Case cases[] = {
      {{"pavrin", "--minimized"}, true},
      {{"--minimized"}, true},  // the program path counts too
      {{"pavrin", "--automation", "--minimized"}, true},
      {{"pavrin", "--minimized=1"}, false},
      {{"pavrin", "--Minimized"}, false},
      {{"pavrin", "--minimize"}, false},
      {{"pavrin"}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(has_argument(static_cast<int>(args.size()), argv.data(), 0, "--minimized"),
              c.minimized)
        << args.back();
  }
}

}  // namespace
}  // namespace pavrin::testing
