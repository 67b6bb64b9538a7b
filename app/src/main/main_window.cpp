#include "main/main_window.h"

#include "commands/commands.h"
#include "engine/connect.h"
#include "engine/connection_owner.h"
#include "state/publish.h"
#include "state/tray_texts.h"
#include "state/window_visibility.h"

namespace pavrin {

void handle_window_event(App app, WindowControl& window, const shell::WindowEvent& event) {
  switch (event.kind()) {
    case shell::WindowEvent::Kind::Resized: {
      auto minimized = window.is_minimized();
      auto visible = window.is_visible();
      const bool is_minimized = minimized && *minimized;
      const bool is_visible = !visible || *visible;
      emit_app_visibility(app, is_visible && !is_minimized);
      break;
    }
    case shell::WindowEvent::Kind::CloseRequested: {
      bool to_tray = false;
      {
        auto inner = app.state().inner.lock();
        to_tray = inner->settings.close_to_tray;
      }
      if (to_tray) {
        event.prevent_close();
        hide_main_window(app);
      }
      break;
    }
    default:
      break;
  }
}

shell::WindowOptions main_window_options() {
  shell::WindowOptions o;
  o.label = "main";
  o.page = "index.html";
  o.title = "Pavrin";
  o.width = 1120;
  o.height = 720;
  o.min_width = 420;
  o.min_height = 600;
  o.background = {10, 11, 17, 255};
  o.visible = false;
  o.decorations = false;  // the page draws its own title bar
  o.shadow = true;
  o.centered = true;
  return o;
}

Status build_main_window(App app) {
  return app.desktop().create_window(main_window_options());
}

Status build_tray(App app, std::string icon_png) {
  if (icon_png.empty()) return unexpected("app icon");
  TrayTexts texts = tray_texts(*app.state().inner.lock());

  shell::TrayOptions t;
  t.id = "main";
  t.icon_png = std::move(icon_png);
  t.tooltip = texts.tooltip;
  t.menu = {{std::string(kTrayShow), texts.show},
            {std::string(kTrayToggle), texts.toggle},
            {"", ""},
            {std::string(kTrayQuit), texts.quit}};
  t.on_menu = [app](const std::string& id) { handle_tray_menu_event(app, id); };
  t.on_icon = [app](const shell::TrayIconEvent& e) { handle_tray_icon_event(app, e); };
  auto tray = app.desktop().create_tray(std::move(t));
  if (!tray) return unexpected(tray.error());

  auto items = app.state().tray.lock();
  *items = TrayItems{std::move(*tray)};
  return {};
}

void handle_tray_menu_event(App app, std::string_view item_id) {
  if (item_id == kTrayShow) {
    show_main_window(app);
  } else if (item_id == kTrayToggle) {
    app.runtime().spawn(tray_toggle_task(app));
  } else if (item_id == kTrayQuit) {
    quit_app(app);
  }
}

void handle_tray_icon_event(App app, const shell::TrayIconEvent& event) {
  if (event.button == shell::TrayIconEvent::Button::Left &&
      event.state == shell::TrayIconEvent::State::Released) {
    show_main_window(app);
  }
}

asio::awaitable<void> tray_toggle_task(App app) {
  ConnStatus status = ConnStatus::off;
  {
    auto inner = app.state().inner.lock();
    status = inner->conn.status;
  }
  if (status == ConnStatus::connecting || status == ConnStatus::on) {
    (void)co_await end_connection_off_loop(app, Ending::disconnect());
    co_return;
  }
  // The outcome reaches the user through publish_state.
  (void)co_await connect_with_failover(app, std::nullopt, std::nullopt, {}, false);
}

void on_second_instance(App app, const std::vector<std::string>&, const std::string&) {
  show_main_window(app);
}

}  // namespace pavrin
