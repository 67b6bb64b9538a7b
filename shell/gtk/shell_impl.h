#pragma once
// The GTK backend's shared pieces: the shell's state and the window core.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "main_thread.h"
#include "pavrin/shell/shell.h"
#include "start_at_login.h"

namespace pavrin::shell {

class TrayCore;

struct Shell::Impl {
  Shell* self = nullptr;
  Context context;
  ShellOptions options;
  gtk::MainThread main;

  CommandHandler command_handler;
  std::function<Status(Shell&)> setup;
  std::function<void(Window&, const WindowEvent&)> window_handler;
  std::function<void(Shell&, const std::vector<std::string>&, const std::string&)> second_instance;
  std::function<void(Shell&)> exit_handler;
  std::function<void(Shell&, int)> termination_handler;

  GtkApplication* app = nullptr;
  WebKitWebContext* web_context = nullptr;
  bool set_up = false;
  int exit_status = 0;
  std::unique_ptr<gtk::StartAtLogin> login_item;

  mutable std::mutex windows_mutex;  // guards the map; the cores themselves are main-thread
  std::map<std::string, std::shared_ptr<WindowCore>, std::less<>> windows;
  std::vector<std::shared_ptr<TrayCore>> trays;

  [[nodiscard]] std::shared_ptr<WindowCore> find_window(std::string_view label) const;
  void forget_window(const WindowCore* core);
  void ensure_web_context();
  void deliver_event(const std::string& event, const std::string& script);
};

// One window with its web view. Lives on the main thread; handles reach it through `main`.
class WindowCore : public std::enable_shared_from_this<WindowCore> {
 public:
  WindowCore(Shell::Impl& owner, std::string name) : shell(owner), label(std::move(name)) {}
  ~WindowCore();

  Status build(const WindowOptions& options);

  // A message from the page at `from`: an application command or a shell operation.
  void on_page_message(std::string_view from, const std::string& text, Reply reply);
  void run_operation(const std::string& op, const Json& args, const Reply& reply);
  void send_window_event(WindowEvent::Kind kind, bool* prevent_close = nullptr);
  // Shows the window with its page drawn: a hidden web view draws nothing and starts anew when
  // shown, so the window is shown off the screen first and brought to its place once the page
  // has drawn a frame.
  void show_drawn();
  void hide();
  void bring_to_place(std::uint64_t showing);
  // Asks the application first; destroys the window unless it prevents the close.
  void request_close();
  void destroy();

  Shell::Impl& shell;
  const std::string label;
  GtkWindow* gtk = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::map<std::string, int, std::less<>> listened;  // event name -> listeners in the page
  std::uint64_t document = 0;                        // counts the documents the view has shown
  std::uint64_t showings = 0;                        // counts the shows that wait for a drawn page
  bool placing = false;                      // shown off the screen until the page has drawn
  std::optional<std::pair<int, int>> place;  // where the window was when last hidden
  std::chrono::milliseconds show_limit{0};
  int width = 0;
  int height = 0;
  bool iconified = false;
};

inline constexpr const char* kScheme = "pavrin";
inline constexpr const char* kBridgeWorld = "pavrin-bridge";  // the bridge channel's script world

}  // namespace pavrin::shell
