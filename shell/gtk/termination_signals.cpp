#include "termination_signals.h"

#include <glib-unix.h>
#include <signal.h>

#include <utility>

namespace pavrin::shell::gtk {

TerminationSignals::TerminationSignals(std::function<void(int)> on_first)
    : on_first_(std::move(on_first)) {
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  for (std::size_t i = 0; i < watches_.size(); ++i) {
    Watch& w = watches_[i];
    w.owner = this;
    w.signal = signals[i];
    w.source = g_unix_signal_add(w.signal, &TerminationSignals::on_signal, &w);
  }
}

TerminationSignals::~TerminationSignals() {
  release();
}

void TerminationSignals::release() {
  for (Watch& w : watches_) {
    if (w.source == 0) continue;
    g_source_remove(w.source);
    w.source = 0;
    // GLib leaves its own handler behind while another source of the signal exists.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(w.signal, &action, nullptr);
  }
}

gboolean TerminationSignals::on_signal(gpointer data) {
  auto* w = static_cast<Watch*>(data);
  TerminationSignals* self = w->owner;
  const int signal = w->signal;
  // The default actions are back before the exit starts, so a second signal is not queued
  // behind it.
  self->release();
  if (self->on_first_) self->on_first_(signal);
  return G_SOURCE_REMOVE;
}

}  // namespace pavrin::shell::gtk
