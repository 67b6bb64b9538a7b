// The window and its web view: creation, the page's messages and the window's events.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge_script.h"
#include "pavrin/shell/page_message.h"
#include "renderer_environment.h"
#include "shell_impl.h"

namespace pavrin::shell {
namespace {

// Hands the answer to the bridge channel's call `id` once it comes, from any thread, however
// late. Nothing of the message is kept: WebKit's JavaScript context for messages is its own,
// released by WebKit when idle, and a reference held past that makes the last release ours,
// tearing its VM down in the middle of our call. The answer is plain text, run as a script of
// its own in the channel's world, and only into the document that asked.
Reply reply_to_page(std::weak_ptr<WindowCore> window, std::string id) {
  std::uint64_t document = 0;
  if (auto core = window.lock()) document = core->document;
  return Reply(
      [window = std::move(window), id = std::move(id), document](bool ok, std::string json_text) {
        gtk::MainThread::post([window, script = answer_script(id, ok, json_text), document] {
          auto core = window.lock();
          if (!core || core->view == nullptr || core->document != document) return;
          webkit_web_view_evaluate_javascript(core->view, script.data(),
                                              static_cast<gssize>(script.size()), kBridgeWorld,
                                              nullptr, nullptr, nullptr, nullptr);
        });
      });
}

std::optional<std::string> string_property(JSCValue* object, const char* name) {
  if (!jsc_value_is_object(object)) return std::nullopt;
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (jsc_value_is_string(v)) {
    char* text = jsc_value_to_string(v);
    out = text;
    g_free(text);
  }
  g_object_unref(v);
  return out;
}

// Only the bridge's channel script can send here: {from: its document's address, call: its
// id for the call, text}. The message itself is answered at once (with nothing); the call's
// answer comes through reply_to_page.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*,
                           gpointer data) {
  auto* core = static_cast<WindowCore*>(data);
  const auto call = string_property(value, "call");
  if (!call || !is_call_id(*call)) return TRUE;  // no one to answer
  Reply reply = reply_to_page(core->weak_from_this(), *call);
  const auto from = string_property(value, "from");
  const auto text = string_property(value, "text");
  if (!from || !text) {
    reply.reject("the bridge sends its page's address and a text message");
    return TRUE;
  }
  core->on_page_message(*from, *text, std::move(reply));
  return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<WindowCore*>(data)->request_close();
  return TRUE;  // the shell destroys the window itself
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
  auto* core = static_cast<WindowCore*>(data);
  if (e->width != core->width || e->height != core->height) {
    core->width = e->width;
    core->height = e->height;
    core->send_window_event(WindowEvent::Kind::Resized);
  }
  return FALSE;
}

gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  auto* core = static_cast<WindowCore*>(data);
  const bool iconified = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (iconified != core->iconified) {
    core->iconified = iconified;
    // Minimizing keeps the size; the application learns of it as a resize, like elsewhere.
    core->send_window_event(WindowEvent::Kind::Resized);
  }
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<WindowCore*>(data)->send_window_event(WindowEvent::Kind::Focused);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<WindowCore*>(data)->send_window_event(WindowEvent::Kind::Unfocused);
  return FALSE;
}

// The web view asks to be closed (a WebDriver session ending): a close request like any other.
void on_view_close(WebKitWebView*, gpointer data) {
  static_cast<WindowCore*>(data)->request_close();
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document starts with no listeners and waits for no answers.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* core = static_cast<WindowCore*>(data);
  core->listened.clear();
  ++core->document;
}

GdkRGBA to_gdk(const Rgba& c) {
  return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
}

}  // namespace

WindowCore::~WindowCore() {
  if (content != nullptr) g_object_unref(content);
}

Status WindowCore::build(const WindowOptions& o) {
  shell.ensure_web_context();
  content = webkit_user_content_manager_new();
  // The page's bridge object lives in the page's world; the message handler only in the
  // channel's world, which the page's scripts and frames cannot enter. Both in the top frame.
  WebKitUserScript* bridge =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  WebKitUserScript* channel = webkit_user_script_new_for_world(
      kBridgeChannelScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, channel);
  webkit_user_script_unref(channel);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "pavrin",
                                                                              kBridgeWorld)) {
    return unexpected("the bridge's message handler could not be registered");
  }
  g_signal_connect(content, "script-message-with-reply-received::pavrin",
                   G_CALLBACK(on_script_message), this);

  view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", shell.web_context, "user-content-manager", content,
      "is-controlled-by-automation", shell.options.automation ? TRUE : FALSE, nullptr));
  // One local page needs no GPU compositing; its buffers are most of the web process's
  // idle memory (its resident set 325 -> 179 MiB).
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk::keep_view_transitions_safe(webkit_web_view_get_settings(view));
  const GdkRGBA bg = to_gdk(o.background);
  webkit_web_view_set_background_color(view, &bg);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);

  gtk = GTK_WINDOW(gtk_application_window_new(shell.app));
  gtk_window_set_title(gtk, o.title.c_str());
  gtk_window_set_default_size(gtk, o.width, o.height);
  if (o.min_width > 0 || o.min_height > 0) {
    GdkGeometry g{};
    g.min_width = o.min_width;
    g.min_height = o.min_height;
    gtk_window_set_geometry_hints(gtk, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(gtk, o.decorations ? TRUE : FALSE);
  if (o.centered) gtk_window_set_position(gtk, GTK_WIN_POS_CENTER);
  GtkCssProvider* css = gtk_css_provider_new();
  char rule[128];
  g_snprintf(rule, sizeof rule, "window { background-color: rgba(%d,%d,%d,%.3f); }", o.background.r,
             o.background.g, o.background.b, o.background.a / 255.0);
  gtk_css_provider_load_from_data(css, rule, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(gtk)),
                                 GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(gtk), GTK_WIDGET(view));

  g_signal_connect(gtk, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(gtk, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(gtk, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(gtk, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(gtk, "focus-out-event", G_CALLBACK(on_focus_out), this);

  show_limit = o.show_limit;
  gtk_widget_show(GTK_WIDGET(view));
  if (o.visible) gtk_widget_show(GTK_WIDGET(gtk));
  const std::string uri = std::string(kAppOrigin) + o.page;
  webkit_web_view_load_uri(view, uri.c_str());
  return {};
}

void WindowCore::on_page_message(std::string_view from, const std::string& text, Reply reply) {
  auto message = parse_page_message(text);
  if (!message) {
    reply.reject(message.error());
    return;
  }
  // Pages from elsewhere get nothing of the native side.
  if (!is_app_page(from)) {
    reply.reject(not_local_text(message->name));
    return;
  }
  if (is_shell_operation(message->name)) {
    if (!shell.context.config.permissions.allows(label, true, message->name)) {
      reply.reject(refused_text(message->name, label));
      return;
    }
    run_operation(message->name, message->args, reply);
    return;
  }
  CommandCall call{label, std::move(message->name), std::move(message->args), reply};
  if (!shell.command_handler || !shell.command_handler(call)) {
    reply.reject(unknown_command_text(call.name));
  }
}

void WindowCore::send_window_event(WindowEvent::Kind kind, bool* prevent_close) {
  if (!shell.window_handler) return;
  Window handle(shared_from_this());
  shell.window_handler(handle, WindowEvent(kind, prevent_close));
}

void WindowCore::request_close() {
  bool prevent = false;
  send_window_event(WindowEvent::Kind::CloseRequested, &prevent);
  if (!prevent) destroy();
}

namespace {

// Far enough off any screen for the window to be drawn where nobody sees it.
constexpr int kOffScreen = -32000;

struct Showing {
  std::weak_ptr<WindowCore> window;
  std::uint64_t id;
};

void place_showing(Showing* s) {
  if (auto core = s->window.lock()) core->bring_to_place(s->id);
}

void drop_showing(gpointer s) {
  delete static_cast<Showing*>(s);
}

// The page's answer comes once it has run two animation frames: the first one drawn since the
// window was shown has reached this side; one frame of the window later it is on it.
void on_page_drew(GObject*, GAsyncResult*, gpointer data) {
  auto* s = static_cast<Showing*>(data);
  if (auto core = s->window.lock(); core && core->gtk != nullptr) {
    gtk_widget_add_tick_callback(
        GTK_WIDGET(core->gtk),
        [](GtkWidget*, GdkFrameClock*, gpointer d) {
          place_showing(static_cast<Showing*>(d));
          return G_SOURCE_REMOVE;
        },
        new Showing{s->window, s->id}, drop_showing);
  }
  delete s;
}

// Where a window shown for the first time goes: the middle of the main screen's work area.
std::pair<int, int> centred(GtkWindow* gtk) {
  int width = 0;
  int height = 0;
  gtk_window_get_size(gtk, &width, &height);
  GdkRectangle area{0, 0, width, height};
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(gtk));
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  if (m == nullptr) m = gdk_display_get_monitor(display, 0);
  if (m != nullptr) gdk_monitor_get_workarea(m, &area);
  return {area.x + std::max(0, (area.width - width) / 2),
          area.y + std::max(0, (area.height - height) / 2)};
}

}  // namespace

void WindowCore::show_drawn() {
  GtkWidget* w = GTK_WIDGET(gtk);
  if (gtk_widget_get_mapped(w) || view == nullptr) {
    gtk_widget_show(w);
    return;
  }
  if (!place) place = centred(gtk);
  placing = true;
  const std::uint64_t id = ++showings;
  gtk_window_move(gtk, kOffScreen, kOffScreen);
  gtk_widget_show(w);
  static constexpr char kTwoFrames[] =
      "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));";
  webkit_web_view_call_async_javascript_function(view, kTwoFrames, -1, nullptr, kBridgeWorld,
                                                 nullptr, nullptr, on_page_drew,
                                                 new Showing{weak_from_this(), id});
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(show_limit.count()),
      [](gpointer d) {
        place_showing(static_cast<Showing*>(d));
        return G_SOURCE_REMOVE;
      },
      new Showing{weak_from_this(), id}, drop_showing);
}

void WindowCore::bring_to_place(std::uint64_t showing) {
  if (gtk == nullptr || !placing || showing != showings || !place) return;
  placing = false;
  gtk_window_move(gtk, place->first, place->second);
}

void WindowCore::hide() {
  GtkWidget* w = GTK_WIDGET(gtk);
  if (gtk_widget_get_mapped(w) && !placing) {
    int x = 0;
    int y = 0;
    gtk_window_get_position(gtk, &x, &y);
    place = std::pair{x, y};
  }
  placing = false;
  gtk_widget_hide(w);
}

void WindowCore::destroy() {
  if (gtk == nullptr) return;
  auto keep = shared_from_this();
  GtkWidget* w = GTK_WIDGET(gtk);
  g_signal_handlers_disconnect_by_data(content, this);
  g_signal_handlers_disconnect_by_data(w, this);
  g_signal_handlers_disconnect_by_data(view, this);
  gtk = nullptr;
  view = nullptr;
  send_window_event(WindowEvent::Kind::Destroyed);
  shell.forget_window(this);
  gtk_widget_destroy(w);
}

// ---- the handle ----

Window::Window(std::shared_ptr<WindowCore> core) : core_(std::move(core)) {}

const std::string& Window::label() const {
  return core_->label;
}

namespace {

Status on_window(const std::shared_ptr<WindowCore>& core, std::function<void(GtkWindow*)> fn) {
  auto done = core->shell.main.run<bool>([core, fn = std::move(fn)] {
    if (core->gtk == nullptr) return false;
    fn(core->gtk);
    return true;
  });
  if (!done) return unexpected("the event loop did not answer");
  if (!*done) return unexpected("window `" + core->label + "` is closed");
  return {};
}

Result<bool> ask_window(const std::shared_ptr<WindowCore>& core,
                        std::function<bool(WindowCore&)> fn) {
  auto answer = core->shell.main.run<std::optional<bool>>(
      [core, fn = std::move(fn)]() -> std::optional<bool> {
        if (core->gtk == nullptr) return std::nullopt;
        return fn(*core);
      });
  if (!answer) return unexpected("the event loop did not answer");
  if (!*answer) return unexpected("window `" + core->label + "` is closed");
  return **answer;
}

}  // namespace

Status Window::show() {
  auto core = core_;
  return on_window(core_, [core](GtkWindow*) { core->show_drawn(); });
}
Status Window::hide() {
  auto core = core_;
  return on_window(core_, [core](GtkWindow*) { core->hide(); });
}
Status Window::minimize() {
  return on_window(core_, gtk_window_iconify);
}
Status Window::unminimize() {
  return on_window(core_, gtk_window_deiconify);
}
Status Window::set_focus() {
  return on_window(core_, gtk_window_present);
}
Status Window::toggle_maximize() {
  return on_window(core_, [](GtkWindow* w) {
    if (gtk_window_is_maximized(w)) {
      gtk_window_unmaximize(w);
    } else {
      gtk_window_maximize(w);
    }
  });
}
Status Window::close() {
  auto core = core_;
  return on_window(core_, [core](GtkWindow*) { core->request_close(); });
}
Result<bool> Window::is_visible() const {
  return ask_window(core_,
                    [](WindowCore& c) { return gtk_widget_get_visible(GTK_WIDGET(c.gtk)) != 0; });
}
Result<bool> Window::is_minimized() const {
  return ask_window(core_, [](WindowCore& c) { return c.iconified; });
}
Result<bool> Window::is_maximized() const {
  return ask_window(core_, [](WindowCore& c) { return gtk_window_is_maximized(c.gtk) != 0; });
}
Result<bool> Window::is_focused() const {
  return ask_window(core_, [](WindowCore& c) { return gtk_window_is_active(c.gtk) != 0; });
}

}  // namespace pavrin::shell
