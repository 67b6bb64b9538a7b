#pragma once
// The program's entry point, the setup step that brings the application up once the event
// loop is ready, and the exit step that gives the machine back.

#include <functional>
#include <string_view>

#include "state/app.h"
#include "store/log.h"

namespace pavrin {

// Lets the start-up benchmark see the events the program emits and the commands the page
// calls (and end the program); the program sets none.
struct RunHooks {
  std::function<void(std::string_view event, Desktop& desktop)> on_emit;
  std::function<void(std::string_view command, Desktop& desktop)> on_command;
};

// An argument equal to `wanted` byte for byte, from argv[first] on.
[[nodiscard]] bool has_argument(int argc, char** argv, int first, std::string_view wanted);

// "--minimized" anywhere among the arguments (the program path included) starts with the
// window hidden; "--automation" lets a WebDriver session drive the window (tests only).
// Returns the process's exit status.
int run_app(int argc, char** argv, const RunHooks& hooks = {});

// Once, on the main thread, when the event loop is ready. An error stops the program.
Status setup_app(shell::Shell& shell, Desktop& desktop, Runtime& runtime, bool start_minimized);

// The event loop is ending: clears the Discord status, gives the proxy back, closes the
// tunnel, logs "exit", stops the core and saves the settings.
void on_app_exit(App app);

// A termination signal quits as the tray's Quit does, within the same exit deadline.
void quit_on_signal(App app, int signal);

// After the event loop has ended: the runtime shut down within the exit's deadline (`state`'s,
// when setup registered one). When a step it runs is still blocked past it (a networksetup call
// that hangs), the process ends here with `status`, leaving what that step holds to the next
// start's recovery; otherwise `status` is returned.
int end_after_loop(Runtime& runtime, AppState* state, int status);

// The body of a short-lived thread: one notice line in the log.
void log_filter_notice(LogSinkPtr log);

}  // namespace pavrin
