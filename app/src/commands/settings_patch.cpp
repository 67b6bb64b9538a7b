#include "commands/settings_patch.h"

#include <string>
#include <utility>

#include "commands/refresh_exit_ip.h"
#include "engine/connect.h"
#include "engine/connection_owner.h"
#include "engine/tun_request.h"
#include "engine/tunnel_lease.h"
#include "state/publish.h"
#include "state/settings_owner.h"
#include "state/snapshot.h"

namespace pavrin {
namespace {

// The answer when "settings.json" cannot be written, followed by the system's error text.
constexpr char kSettingsNotSaved[] = "Could not save the settings: ";

// The live settings with the patch merged in, validated.
Result<Settings> merged_settings(const Settings& old, const Json& patch) {
  Json merged = settings_to_json(old);
  bool routes_given = false;
  if (patch.is_object()) {
    for (const auto& [key, value] : patch.items()) {
      if (key == "proxy_backup") continue;  // only the application keeps the backup
      if (key == "app_routes") routes_given = true;
      merged[key] = value;
    }
  }
  auto next = settings_from_json(merged);
  if (!next) return unexpected(next.error());
  // Judged only when the patch gives it: a stored value is no reason to refuse a change of
  // another key.
  if (routes_given) {
    auto routes = sanitize_app_routes(next->app_routes);
    if (!routes) return unexpected(routes.error());
    next->app_routes = std::move(*routes);
  }
  return next;
}

}  // namespace

Result<Json> apply_settings_patch(App app, const Json& patch) {
  bool language_changed = false;
  bool autostart_changed = false;
  bool autostart = false;
  bool reconnect = false;
  std::optional<std::uint64_t> lift;
  {
    std::optional<bool> kill_switch;
    {
      auto inner = app.state().inner.lock();
      auto next = merged_settings(inner->settings, patch);
      if (!next) return unexpected(next.error());
      if (next->kill_switch != inner->settings.kill_switch) kill_switch = next->kill_switch;
    }
    // The kill switch of an open tunnel follows the setting at once; the helper's refusal
    // refuses the patch. The exchange holds no lock: a connect or disconnect meanwhile keeps or
    // closes the tunnel in its own turn at the helper, after this one.
    if (kill_switch) {
      if (Status sent = resend_kill_switch(app.state(), *kill_switch); !sent) {
        return unexpected(sent.error());
      }
    }
  }
  {
    auto inner = app.state().inner.lock();
    const Settings& old = inner->settings;
    auto next = merged_settings(old, patch);
    if (!next) return unexpected(next.error());
    const bool routing_changed = routing_differs(old, *next);
    if (inner->conn.blocked && !(next->kill_switch && next->mode == "tun")) {
      lift = inner->generation;
    }
    language_changed = next->lang != old.lang;
    autostart_changed = next->autostart != old.autostart;
    autostart = next->autostart;
    inner->settings = std::move(*next);
    // A connection still being made takes the change when it comes up (connect_server).
    reconnect = routing_changed && inner->conn.status == ConnStatus::on;
  }
  // The traffic flows again: the lease dropped, the helper told to stop, the connection "off".
  if (lift) (void)end_connection(app, Ending::lifted(*lift));
  // The change holds in this run either way (a later save writes it); the person is told
  // that it is not on disk, rather than shown a success.
  const Status saved = store_settings(app);
  if (language_changed) app.runtime().spawn(refresh_exit_ip(app));
  if (autostart_changed) (void)app.desktop().set_start_at_login(autostart);
  publish_state(app);
  if (reconnect) {
    std::optional<std::string> server_id = app.state().inner.lock()->conn.server_id;
    app.runtime().spawn(reconnect_task(app, std::move(server_id)));
  }
  if (!saved) return unexpected(kSettingsNotSaved + saved.error());
  return state_json(app.state());
}

}  // namespace pavrin
