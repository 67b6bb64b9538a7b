#pragma once
// SIGTERM, SIGINT and SIGHUP (a plain kill, Ctrl-C, the end of a session) as events of the
// main loop, so that they run the program's ordinary exit instead of ending it mid-step.

#include <glib.h>

#include <array>
#include <functional>

namespace pavrin::shell::gtk {

class TerminationSignals {
 public:
  // `on_first` runs on the main loop for the first of these signals, once. From then on the
  // signals have their default action again: a second one during the exit ends the program
  // at once.
  explicit TerminationSignals(std::function<void(int signal)> on_first);
  // Gives the signals their default action back.
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  struct Watch {
    TerminationSignals* owner = nullptr;
    int signal = 0;
    guint source = 0;
  };
  static gboolean on_signal(gpointer data);
  void release();

  std::function<void(int)> on_first_;
  std::array<Watch, 3> watches_{};
};

}  // namespace pavrin::shell::gtk
