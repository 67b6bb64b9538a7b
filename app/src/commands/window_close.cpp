// "window_close": the title bar's close button, to the tray or out of the program.

#include "commands/command_table.h"
#include "state/window_visibility.h"

namespace pavrin::command {
namespace {
void run_window_close(App app, shell::CommandCall& call) {
  // Answered first: once the loop ends, no answer reaches the page.
  call.reply.resolve(nullptr);
  bool to_tray = false;
  {
    auto inner = app.state().inner.lock();
    to_tray = inner->settings.close_to_tray;
  }
  if (to_tray) {
    hide_main_window(app);
    return;
  }
  pavrin::quit_app(app);
}
}  // namespace
const CommandInfo window_close = at_once_command("window_close", run_window_close);
}  // namespace pavrin::command
