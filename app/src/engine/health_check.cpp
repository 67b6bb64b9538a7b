#include "engine/health_check.h"

#include <optional>
#include <string>
#include <utility>

#include "engine/connect.h"
#include "engine/connection_owner.h"
#include "engine/connection_stop.h"
#include "net/outside_services.h"
#include "net/probe.h"
#include "net/reachability.h"
#include "runtime/sleep.h"
#include "state/language.h"
#include "state/notices.h"

namespace pavrin {
namespace {

bool current_and_on(App app, std::uint64_t generation) {
  auto inner = app.state().inner.lock();
  return is_current(*inner, generation) && inner->conn.status == ConnStatus::on;
}

// Both probes through the core; false only when neither answered while the connection
// stayed current.
asio::awaitable<bool> server_answers(App app, std::uint64_t generation, std::uint16_t socks_port,
                                     const OutsideServices& services) {
  const Timings& t = app.state().timings;
  Runtime& runtime = app.runtime();
  if (co_await probe_connection(runtime, socks_port, t.health_probe_timeout, services)) {
    co_return true;
  }
  if (!current_and_on(app, generation)) co_return true;
  co_return co_await probe_connection(runtime, socks_port, t.health_retry_timeout, services);
}

// Without failover the health check ends the connection itself and says so.
void give_up_on_server(App app, std::uint64_t generation) {
  // The connection worked and dropped: not "server_unreachable", which says the connection
  // never came up (and, in proxy mode, that the system proxy was never turned on).
  if (!end_connection(app, Ending::dropped(generation, "server_stopped", false))) return;
  std::string lang = app.state().inner.lock()->settings.lang;
  notify_event(app, notice::Disconnected{std::string(server_stopped_responding_text(lang))});
}

}  // namespace

std::string_view server_stopped_responding_text(std::string_view lang) {
  return is_english(lang) ? "The server stopped responding." : "Сервер перестал отвечать.";
}

asio::awaitable<void> health_check_loop(App app, std::uint64_t generation,
                                        std::uint16_t socks_port) {
  AppState& state = app.state();
  const Timings& timings = state.timings;
  for (;;) {
    co_await sleep_for(timings.health_period);
    if (!current_and_on(app, generation)) co_return;
    auto services = outside_services_from_environment();
    if (!services) {
      // Never fall back to the public services when the override file is broken.
      log_owned_message(state, "health check: " + services.error());
      continue;
    }
    if (co_await server_answers(app, generation, socks_port, *services)) {
      set_server_down(app, generation, false);
      continue;
    }

    set_server_down(app, generation, true);
    if (!co_await any_reachable(app.runtime(), services->reachability_targets,
                                timings.reachability_timeout)) {
      log_message(state, "the tunnel is silent, but so is the internet — waiting");
      continue;
    }

    // The internet answers, so the server is at fault.
    std::string server_id;
    bool auto_failover = false;
    {
      auto inner = state.inner.lock();
      if (!is_current(*inner, generation)) co_return;
      server_id = inner->conn.server_id.value_or("");
      auto_failover = inner->settings.auto_failover;
    }
    log_owned_message(state, server_label(app, server_id) + " stopped responding");
    {
      auto inner = state.inner.lock();
      record_latency_sample(inner->ping_history, server_id, std::nullopt);
    }
    if (auto_failover) {
      state.failover_tx->send(FailureReport{generation, std::move(server_id)});
    } else {
      give_up_on_server(app, generation);
    }
    co_return;
  }
}

}  // namespace pavrin
