#include "engine/connection_end.h"

#include <utility>

#include "engine/system_proxy_owner.h"
#include "state/publish.h"
#include "state/settings_owner.h"

namespace pavrin {

EndedConnection end_connection_locked(InnerState& inner, std::string error, bool keep_details) {
  EndedConnection ended;
  ++inner.generation;
  ended.core = std::exchange(inner.core, std::nullopt);
  ended.blocked = kill_switch_engaged(inner);
  ended.tunnel = tunnel_at_end(inner);
  if (!keep_details) {
    ConnectionState fresh;
    fresh.server_id = std::move(inner.conn.server_id);
    inner.conn = std::move(fresh);
  }
  inner.conn.status = ConnStatus::error;
  inner.conn.error = std::move(error);
  inner.conn.blocked = ended.blocked;
  return ended;
}

void finish_ended_connection(App app, EndedConnection ended) {
  (void)give_back_system_proxy(app);
  close_ended_tunnel(app, ended.tunnel, ended.blocked);
  if (ended.core) stop_core(ended.core->process);  // reaps a core that has already ended
  save_settings(app);
  publish_state(app);
}

}  // namespace pavrin
