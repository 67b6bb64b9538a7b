#pragma once
// Our webview application shell: one window per label showing the compiled-in interface
// files, the bridge between page and native side (commands and events), tray, desktop
// notifications, single instance, start at login, opener, clipboard and per-type state.
// No toolkit type appears here; the backend of this build lives in shell/gtk.
//
// Threads: run() owns the calling thread as the main thread. Everything marked "any thread"
// may be called from any thread; the rest only on the main thread (inside handlers, setup or
// a posted function).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pavrin/result.h"
#include "pavrin/shell/app_config.h"
#include "pavrin/shell/asset_table.h"
#include "pavrin/shell/reply.h"
#include "pavrin/shell/state_store.h"

namespace pavrin::shell {

using Json = nlohmann::json;

// What the shell is built from: the configuration and the interface files.
struct Context {
  AppConfig config;
  const AssetTable* files = nullptr;
};

[[nodiscard]] Result<Context> build_context(std::string_view config_json, const AssetTable& files);

// One command call from a page.
struct CommandCall {
  std::string window;  // label of the calling window
  std::string name;
  Json args;  // the page's argument value; {} when it gave none
  Reply reply;
};

// Returns false when `name` is not one of the application's commands; the shell then
// rejects the call itself. A handler that returns true has answered or keeps the reply.
using CommandHandler = std::function<bool(CommandCall& call)>;

struct Rgba {
  std::uint8_t r = 255, g = 255, b = 255, a = 255;
};

struct WindowOptions {
  std::string label;
  std::string page = "index.html";  // an interface file
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  Rgba background;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool centered = true;
  // A shown window waits off the screen for its page to draw; one whose page has not drawn
  // within this (a hung web process) is brought on screen anyway.
  std::chrono::milliseconds show_limit{2000};
};

class WindowCore;  // backend

// A handle of a window; copies name the same window. Every operation may be called from any
// thread (it runs on the main thread); once the window is gone they fail.
class Window {
 public:
  explicit Window(std::shared_ptr<WindowCore> core);

  [[nodiscard]] const std::string& label() const;
  Status show();
  Status hide();
  Status minimize();
  Status unminimize();
  Status set_focus();
  Status toggle_maximize();
  Status close();  // as if the user closed it: the close request goes to the handler first
  [[nodiscard]] Result<bool> is_visible() const;
  [[nodiscard]] Result<bool> is_minimized() const;
  [[nodiscard]] Result<bool> is_maximized() const;
  [[nodiscard]] Result<bool> is_focused() const;

 private:
  std::shared_ptr<WindowCore> core_;
};

class WindowEvent {
 public:
  enum class Kind {
    Resized,  // size or minimized state changed
    CloseRequested,
    Focused,
    Unfocused,
    Destroyed,
  };
  explicit WindowEvent(Kind kind, bool* prevent_close = nullptr)
      : kind_(kind), prevent_close_(prevent_close) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  // On a close request: keep the window open.
  void prevent_close() const {
    if (prevent_close_ != nullptr) *prevent_close_ = true;
  }

 private:
  Kind kind_;
  bool* prevent_close_;
};

struct TrayMenuItem {
  std::string id;  // empty: a separator
  std::string text;
};

struct TrayIconEvent {
  enum class Button { Left, Middle, Right };
  enum class State { Pressed, Released };
  Button button = Button::Left;
  State state = State::Released;
};

struct TrayOptions {
  std::string id;
  std::string icon_png;  // the image, PNG bytes
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

class TrayCore;  // backend

class Tray {
 public:
  explicit Tray(std::shared_ptr<TrayCore> core);
  // Any thread.
  Status set_tooltip(std::string text);
  Status set_item_text(std::string_view item_id, std::string text);

 private:
  std::shared_ptr<TrayCore> core_;
};

struct ShellOptions {
  // Name under which the single running instance is found; the identifier when empty.
  std::string instance_id;
  // Lets a WebDriver session drive the windows (WebKitWebDriver starts the program with
  // "--automation"); for tests only.
  bool automation = false;
};

class Shell {
 public:
  explicit Shell(Context context, ShellOptions options = {});
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Registration, before run().
  void on_command(CommandHandler handler);
  // Runs once on the main thread when the event loop is ready; an error stops the program
  // with "Failed to setup app: {}".
  void on_setup(std::function<Status(Shell&)> setup);
  void on_window_event(std::function<void(Window&, const WindowEvent&)> handler);
  // A second launch of the program: its arguments and working folder. The second process
  // ends on its own.
  void on_second_instance(
      std::function<void(Shell&, const std::vector<std::string>& args, const std::string& cwd)>
          handler);
  // The event loop is ending.
  void on_exit(std::function<void(Shell&)> handler);
  // SIGTERM, SIGINT or SIGHUP arrived: runs once, on the main thread, and should end the
  // program the ordinary way; a second signal after it ends the program at once. Without a
  // handler the loop ends with status 0.
  void on_termination(std::function<void(Shell&, int signal)> handler);

  // Runs the event loop on the calling thread until exit(); returns the exit status. A second
  // instance hands its arguments to the first and returns 0 at once.
  int run(int argc, char** argv);

  [[nodiscard]] const AppConfig& config() const;
  [[nodiscard]] const AssetTable& files() const;

  // Main thread.
  [[nodiscard]] Result<Window> create_window(const WindowOptions& options);
  [[nodiscard]] Result<Tray> create_tray(TrayOptions options);

  // Any thread.
  [[nodiscard]] std::optional<Window> window(std::string_view label) const;
  void emit(std::string_view event, const Json& payload);
  void post(std::function<void()> fn);
  void exit(int status);
  void notify(std::string title, std::string body);

  // Start at login: the login item runs this program with "--minimized". Any thread.
  Status set_start_at_login(bool on);
  [[nodiscard]] Result<bool> start_at_login() const;

  // The page's opener and clipboard, for native callers too. Any thread.
  Status open_url(std::string_view url);  // only URLs the configuration allows
  Status write_clipboard_text(std::string text);
  [[nodiscard]] std::string read_clipboard_text();  // empty when there is none

  // Per-type state. Any thread. manage() is false when T already has its object.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return state_.manage(std::move(value));
  }
  template <class T>
  [[nodiscard]] std::shared_ptr<T> state() const {
    return state_.get<T>();
  }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  StateStore state_;
};

}  // namespace pavrin::shell
