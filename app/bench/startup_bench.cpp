// pavrin as it starts, timed: prints the time from main() to the first "state" event and to
// the page's first "get_state" call (the page has loaded and asks for the state), then ends
// the program. Run by startup_bench.py beside a bare WebKitGTK window; not a test.
#include <chrono>
#include <cstdio>
#include <mutex>

#include "main/startup.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count() /
         1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = Clock::now();
  std::mutex mutex;
  bool state_seen = false;
  bool page_seen = false;
  // Ends the program once both have been seen.
  const auto seen = [&](bool& flag, const char* what, pavrin::Desktop& desktop) {
    std::lock_guard lock(mutex);
    if (flag) return;
    flag = true;
    std::printf("startup to %s: %.1f ms\n", what, ms_since(started));
    std::fflush(stdout);
    if (state_seen && page_seen) desktop.exit(0);
  };
  pavrin::RunHooks hooks;
  hooks.on_emit = [&](std::string_view event, pavrin::Desktop& desktop) {
    if (event == "state") seen(state_seen, "first state event", desktop);
  };
  hooks.on_command = [&](std::string_view command, pavrin::Desktop& desktop) {
    if (command == "get_state") seen(page_seen, "the page's first get_state", desktop);
  };
  return pavrin::run_app(argc, argv, hooks);
}
