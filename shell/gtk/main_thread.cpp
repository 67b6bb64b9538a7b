#include "main_thread.h"

#include <glib.h>

namespace pavrin::shell::gtk {
namespace {

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void drop(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void MainThread::post(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(fn)), drop);
}

}  // namespace pavrin::shell::gtk
