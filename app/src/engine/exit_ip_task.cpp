#include "engine/exit_ip_task.h"

#include <optional>
#include <utility>

#include "engine/connection_owner.h"
#include "net/exit_lookup.h"
#include "net/outside_services.h"
#include "state/publish.h"

namespace pavrin {

asio::awaitable<void> exit_ip_task(App app, std::uint64_t generation, std::string lang,
                                   std::uint16_t socks_port) {
  auto services = outside_services_from_environment();
  if (!services) co_return;  // never the public services when the override file is broken
  // An answer in a language that is no longer chosen is asked again: a change made meanwhile
  // may have found no core to look through yet.
  for (;;) {
    std::optional<GeoInfo> exit =
        co_await lookup_exit_ip(app.runtime(), lang, true, socks_port, *services);
    if (!exit) co_return;
    {
      auto inner = app.state().inner.lock();
      if (!is_current(*inner, generation)) co_return;
      if (inner->settings.lang != lang) {
        lang = inner->settings.lang;
        continue;
      }
      inner->conn.exit = std::move(exit);
    }
    publish_state(app);
    co_return;
  }
}

}  // namespace pavrin
