#include "engine/connection_monitor.h"

#include <string>
#include <utility>

#include "engine/connection_owner.h"
#include "engine/proxy_check.h"
#include "net/http_client.h"
#include "runtime/sleep.h"

namespace pavrin {
namespace {

std::uint64_t counter(const Json& vars, const char* name) {
  const Json* at = &vars;
  for (const char* key : {"stats", "outbound", "proxy", name}) {
    if (!at->is_object()) return 0;
    const auto it = at->find(key);
    if (it == at->end()) return 0;
    at = &*it;
  }
  if (at->is_number_unsigned()) return at->get<std::uint64_t>();
  if (at->is_number_integer() && at->get<std::int64_t>() >= 0) return at->get<std::uint64_t>();
  return 0;
}

std::uint64_t delta(std::uint64_t before, std::uint64_t now) {
  return now > before ? now - before : 0;
}

// GET "/debug/vars" from the core, straight (no proxy); none on any failure.
std::optional<TrafficCounters> read_counters_blocking(std::uint16_t port,
                                                      std::chrono::milliseconds limit) {
  HttpClientConfig config = user_agent({});
  config.total_timeout = limit;
  config.proxy = HttpProxy::none();
  auto client = HttpClient::build(config);
  if (!client) return std::nullopt;
  auto answer = client->get("http://127.0.0.1:" + std::to_string(port) + "/debug/vars");
  if (!answer || answer->body_error) return std::nullopt;
  const Json vars = Json::parse(answer->body, nullptr, false);
  if (vars.is_discarded()) return std::nullopt;
  return traffic_counters(vars);
}

// Whether the connection is still this task's and "on", and whether its core has ended (or
// cannot be asked).
struct TickCheck {
  bool current = false;
  bool crashed = false;
};

TickCheck check_connection(App app, std::uint64_t generation) {
  TickCheck out;
  auto inner = app.state().inner.lock();
  if (!is_current(*inner, generation) || inner->conn.status != ConnStatus::on) return out;
  out.current = true;
  out.crashed = !inner->core || inner->core->process.has_exited() != std::optional<bool>(false);
  return out;
}

}  // namespace

TrafficCounters traffic_counters(const Json& vars) {
  return {counter(vars, "uplink"), counter(vars, "downlink")};
}

Json stats_event(const std::optional<TrafficCounters>& previous, const TrafficCounters& now) {
  const TrafficCounters before = previous.value_or(now);
  return Json{{"up", delta(before.uplink, now.uplink)},
              {"down", delta(before.downlink, now.downlink)},
              {"up_total", now.uplink},
              {"down_total", now.downlink}};
}

asio::awaitable<void> connection_monitor(App app, std::uint64_t generation,
                                         std::uint16_t metrics_port) {
  const Timings& timings = app.state().timings;
  std::optional<TrafficCounters> previous;
  ProxyCheckLog proxy_log;
  for (std::uint64_t tick = 1;; ++tick) {
    co_await sleep_for(timings.monitor_tick);
    if (timings.proxy_check_ticks > 0 &&
        tick % static_cast<std::uint64_t>(timings.proxy_check_ticks) == 0) {
      run_proxy_check(app, generation, proxy_log);
    }

    TickCheck check = check_connection(app, generation);
    if (!check.current) co_return;
    if (check.crashed) {
      // Ended only while still this task's: a disconnect may have come since the check.
      auto ending =
          Ending::dropped(generation, "core_crashed", true, "the core stopped unexpectedly");
      (void)co_await end_connection_off_loop(app, std::move(ending));
      co_return;
    }

    const std::chrono::milliseconds limit = timings.stats_timeout;
    auto job = [metrics_port, limit] { return read_counters_blocking(metrics_port, limit); };
    const std::optional<TrafficCounters> now = co_await app.runtime().run_blocking(std::move(job));
    if (!now) continue;
    app.desktop().emit("stats", stats_event(previous, *now));
    previous = now;
  }
}

}  // namespace pavrin
