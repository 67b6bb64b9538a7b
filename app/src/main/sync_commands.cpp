// The commands that complete at once, on the main thread.

#include "main/commands.h"
#include "main/connection_stop.h"
#include "main/main_window.h"
#include "main/publish.h"
#include "main/snapshot.h"
#include "store/subscription_file.h"

namespace pavrin {

Json get_state(App app) {
  return state_json(app.state());
}

Json get_sub_url(App app) {
  auto inner = app.state().inner.lock();
  if (!inner->subscription) return nullptr;
  return inner->subscription->url;
}

void disconnect(App app) {
  stop_connection(app);
}

Result<Json> remove_subscription(App app) {
  AppState& state = app.state();
  // A failed removal changes nothing else.
  Status removed = save_subscription_file(state.subscription_key, state.data_dir, std::nullopt);
  if (!removed) return unexpected(removed.error());
  stop_connection(app);
  {
    auto inner = state.inner.lock();
    inner->subscription.reset();
    inner->ping_history.clear();
    inner->settings.last_server.reset();
  }
  save_settings(app);
  publish_state(app);
  return state_json(state);
}

void window_close(App app) {
  bool to_tray = false;
  {
    auto inner = app.state().inner.lock();
    to_tray = inner->settings.close_to_tray;
  }
  if (to_tray) {
    hide_main_window(app);
    return;
  }
  quit_app(app);
}

void quit_app(App app) {
  stop_connection(app);
  app.desktop().exit(0);
}

}  // namespace pavrin
