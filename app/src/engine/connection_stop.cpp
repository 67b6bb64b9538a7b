#include "engine/connection_stop.h"

#include "engine/connection_owner.h"
#include "state/publish.h"

namespace pavrin {

void stop_connection(App app, std::optional<SerialTurns::Deadline> deadline) {
  (void)end_connection(app, deadline ? Ending::quit(*deadline) : Ending::disconnect());
}

void end_at_exit(App app) {
  (void)end_connection(app, Ending::exit(app.state().exit_deadline()));
}

void set_server_down(App app, std::uint64_t generation, bool down) {
  {
    auto inner = app.state().inner.lock();
    if (!is_current(*inner, generation) || inner->conn.server_down == down) return;
    inner->conn.server_down = down;
  }
  log_message(app.state(), down ? "health check: the server does not answer"
                                : "health check: the server answers again");
  publish_state(app);
}

}  // namespace pavrin
