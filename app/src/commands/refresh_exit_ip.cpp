#include "commands/refresh_exit_ip.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "engine/connection_owner.h"
#include "net/exit_lookup.h"
#include "net/outside_services.h"
#include "state/publish.h"

namespace pavrin {

asio::awaitable<void> refresh_exit_ip(App app) {
  std::string lang;
  std::optional<std::uint16_t> socks_port;
  std::uint64_t generation = 0;
  {
    auto inner = app.state().inner.lock();
    lang = inner->settings.lang;
    if (inner->core) socks_port = inner->core->ports.socks;
    generation = inner->generation;
  }
  auto services = outside_services_from_environment();
  if (!services) {
    // Never fall back to the public services when the override file is broken.
    log_owned_message(app.state(), "location lookup: " + services.error());
    co_return;
  }

  // Answers are stored only in the language still chosen: a later change runs its own refresh.
  if (auto home = co_await lookup_exit_ip(app.runtime(), lang, false, 0, *services)) {
    {
      auto inner = app.state().inner.lock();
      if (inner->settings.lang != lang) co_return;
      inner->home = std::move(*home);
    }
    publish_state(app);
  }
  if (!socks_port) co_return;
  auto exit = co_await lookup_exit_ip(app.runtime(), lang, true, *socks_port, *services);
  if (!exit) co_return;
  {
    auto inner = app.state().inner.lock();
    if (!is_current(*inner, generation) || inner->settings.lang != lang) co_return;
    inner->conn.exit = std::move(*exit);
  }
  publish_state(app);
}

}  // namespace pavrin
