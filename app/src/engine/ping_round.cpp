#include "engine/ping_round.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "core/core_config.h"
#include "core/ports.h"
#include "core/start_core.h"
#include "engine/taken_port.h"
#include "net/outside_services.h"
#include "net/probe.h"
#include "state/latency.h"
#include "state/publish.h"

namespace pavrin {
namespace {

struct RoundServer {
  std::string id;
  std::uint16_t port = 0;
};

// What the probing threads of one round share.
struct Round {
  Round(App a, OutsideServices s) : app(std::move(a)), services(std::move(s)) {}

  App app;
  OutsideServices services;
  std::vector<RoundServer> servers;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};  // probing threads that are done
  // Set when the round is dropped before its end (the runtime stops at exit): the probing
  // threads then stop after the request in flight instead of working through the list.
  std::atomic<bool> abandoned{false};
  // Servers that answered no warm-up: the first few are logged one by one, the rest counted.
  std::atomic<std::size_t> unanswered{0};
};

// Sets the flag when it goes out of scope.
class RaiseOnLeave {
 public:
  explicit RaiseOnLeave(std::atomic<bool>& flag) : flag_(flag) {}
  RaiseOnLeave(const RaiseOnLeave&) = delete;
  RaiseOnLeave& operator=(const RaiseOnLeave&) = delete;
  ~RaiseOnLeave() { flag_ = true; }

 private:
  std::atomic<bool>& flag_;
};

// How often the round looks whether its probing threads are done.
constexpr std::chrono::milliseconds kFinishedPoll{20};

// Clears `pinging` when the round leaves without its normal end (an escaped exception, or
// the runtime dropping the task at exit); the normal end clears and publishes itself.
class PingingGuard {
 public:
  explicit PingingGuard(AppState& state) : state_(&state) {}
  PingingGuard(const PingingGuard&) = delete;
  PingingGuard& operator=(const PingingGuard&) = delete;
  ~PingingGuard() {
    if (state_ != nullptr) state_->inner.lock()->pinging = false;
  }
  void release() { state_ = nullptr; }

 private:
  AppState* state_;
};

// Says whether the server list changed while the round ran, so that one more is due.
bool end_round(App app, PingingGuard& guard) {
  bool again = false;
  {
    auto inner = app.state().inner.lock();
    inner->pinging = false;
    again = std::exchange(inner->ping_again, false);
  }
  guard.release();
  publish_state(app);
  return again;
}

bool listed(const InnerState& inner, std::string_view id) {
  if (!inner.subscription) return false;
  const auto& servers = inner.subscription->servers;
  return std::any_of(servers.begin(), servers.end(), [&](const Server& s) { return s.id == id; });
}

std::string probe_url(const OutsideServices& services, std::size_t endpoint) {
  return services.probe_endpoints[endpoint] + std::string(kProbePath);
}

// Tries the first server's port until it accepts, up to the round's limit. The last server's
// port must accept too, and the core still be there: the core binds its inbounds in order, so
// another program's listener on the first port alone is not taken for the core. False only
// when the core has ended meanwhile: one that is still up but silent is probed all the same.
asio::awaitable<bool> wait_for_probe_core(const CoreProcess& core,
                                          const std::vector<std::uint16_t>& ports) {
  auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < kProbeCoreReadyTries; ++i) {
    asio::steady_timer pause(executor, kProbeCoreReadyPause);
    std::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (core.has_exited().value_or(false)) co_return false;
    if (co_await accepts_connection(ports.front()) && co_await accepts_connection(ports.back()) &&
        !core.has_exited().value_or(false)) {
      co_return true;
    }
  }
  co_return !core.has_exited().value_or(false);
}

// The probe core with one inbound per server, up and listening, with its ports; started again
// on fresh ports when one was taken before it bound it. None, logged once, when it never
// came up.
asio::awaitable<std::optional<std::pair<CoreProcess, std::vector<std::uint16_t>>>> start_probe_core(
    AppState& state, const std::vector<std::pair<std::string, Json>>& servers) {
  std::string why;
  for (int start = 1; start <= kCoreStartTries; ++start) {
    std::vector<std::uint16_t> ports = reserve_quiet_ports(servers.size());
    if (ports.size() < servers.size()) co_return std::nullopt;
    Json document = build_probe_config(servers, ports);
    CoreLaunch launch = CoreLaunch::for_this_app();
    launch.root = state.system_root;
    auto core = start_core(state.xray_dir, document, state.log, "probe", launch);
    if (!core) {
      why = core.error();
      break;
    }
    if (co_await wait_for_probe_core(*core, ports)) {
      co_return std::make_pair(std::move(core).value(), std::move(ports));
    }
    const bool taken = co_await ended_on_taken_port(*core);
    kill_and_reap_core(std::move(core).value());
    if (!taken) {
      why = "it exited";
      break;
    }
    why = "a port chosen for it was taken, " + std::to_string(start) +
          (start == 1 ? " time" : " times");
  }
  log_owned_message(*state.log, "latency check: the probe core did not come up (" + why +
                                    "); no server measured");
  co_return std::nullopt;
}

// The per-server lines of a round stop here, so that a long list cannot push the rest of the
// log out of its 400 lines; the others are counted in one line at the end.
constexpr std::size_t kLoggedUnansweredServers = 20;

// The samples of one server: one missing value when neither endpoint answered the warm-up,
// else one per measured request; none when the round was abandoned. Blocks the calling
// thread for the requests.
std::vector<LatencySample> measure_server(Round& round, const RoundServer& server, LogSink& log) {
  const OutsideServices& services = round.services;
  auto client = build_http_client(true, server.port, kLatencyRequestLimit, services.ca_file);
  std::optional<std::size_t> answered;
  std::string failure;
  if (client) {
    for (std::size_t endpoint = 0; endpoint < services.probe_endpoints.size(); ++endpoint) {
      if (round.abandoned) return {};
      const ProbeResult warm_up = https_probe_blocking(*client, probe_url(services, endpoint));
      if (warm_up.ok()) {
        answered = endpoint;
        break;
      }
      failure = warm_up.error();
    }
  } else {
    failure = https_probe_failure_text(client.error());
  }
  if (!answered) {
    if (round.unanswered.fetch_add(1) < kLoggedUnansweredServers) {
      log_owned_message(log, "latency check " + server.id + ": " + failure +
                                 "; no successful VPN probe (not proof that the server is down)");
    }
    return {std::nullopt};
  }
  std::vector<LatencySample> samples;
  const std::string url = probe_url(services, *answered);
  for (int i = 0; i < kMeasuredRequests; ++i) {
    if (round.abandoned) return {};
    const ProbeResult r = https_probe_blocking(*client, url);
    samples.push_back(r.ok() ? LatencySample(*r) : std::nullopt);
  }
  return samples;
}

void probe_server(Round& round, const RoundServer& server) {
  AppState& state = round.app.state();
  const std::vector<LatencySample> samples = measure_server(round, server, *state.log);
  if (samples.empty()) return;
  Json ms = nullptr;
  {
    auto inner = state.inner.lock();
    // A server that an add, refresh or remove took away meanwhile gets no history.
    if (!listed(*inner, server.id)) return;
    for (const LatencySample& s : samples) record_latency_sample(inner->ping_history, server.id, s);
    if (const auto median = ping_median(inner->ping_history, server.id)) ms = *median;
  }
  round.app.desktop().emit("ping", Json{{"id", server.id}, {"ms", std::move(ms)}});
}

// Takes the next server in order until none is left, on a thread of the round's own.
void probing_worker(Round& round) noexcept {
  try {
    for (;;) {
      const std::size_t i = round.next.fetch_add(1);
      if (i >= round.servers.size() || round.abandoned) break;
      probe_server(round, round.servers[i]);
    }
  } catch (...) {
    // A fault (out of memory) ends this thread's share of the round, nothing more.
  }
  ++round.finished;
}

// Every server probed, at most kServersProbedAtOnce at the same time: one thread each, so
// that the requests neither wait for nor hold up the runtime's blocking pool, and their
// times are not skewed by other work. The threads touch nothing of the runtime (the round
// looks at their count instead of being woken), so that dropping the round while the
// runtime goes away is safe: the pool's destructor then waits for the requests in flight.
asio::awaitable<void> probe_all(std::shared_ptr<Round> round) {
  auto executor = co_await asio::this_coro::executor;
  const std::size_t workers = std::min(kServersProbedAtOnce, round->servers.size());
  asio::thread_pool threads(workers);
  const RaiseOnLeave stop_early(round->abandoned);
  for (std::size_t w = 0; w < workers; ++w) {
    asio::post(threads, [round] { probing_worker(*round); });
  }
  asio::steady_timer tick(executor);
  while (round->finished < workers) {
    tick.expires_after(kFinishedPoll);
    std::error_code ec;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  threads.join();
}

// One round over the list as it is now; true when the list changed meanwhile.
asio::awaitable<bool> one_round(App app) {
  AppState& state = app.state();
  std::vector<std::pair<std::string, Json>> servers;
  {
    auto inner = state.inner.lock();
    if (inner->pinging || !inner->subscription) co_return false;
    for (const Server& s : inner->subscription->servers) servers.emplace_back(s.id, s.outbound);
    inner->pinging = true;
    inner->ping_again = false;
  }
  PingingGuard guard(state);
  publish_state(app);
  if (servers.empty()) co_return end_round(app, guard);

  auto services = outside_services_from_environment();
  if (!services) {
    // Never fall back to the public services when the override file is broken.
    log_owned_message(state, "latency check: " + services.error());
    co_return end_round(app, guard);
  }

  auto core = co_await start_probe_core(state, servers);
  if (!core) co_return end_round(app, guard);
  const std::vector<std::uint16_t>& ports = core->second;

  auto round = std::make_shared<Round>(app, std::move(services).value());
  round->servers.reserve(servers.size());
  for (std::size_t i = 0; i < servers.size(); ++i) {
    round->servers.push_back({std::move(servers[i].first), ports[i]});
  }
  co_await probe_all(round);

  kill_and_reap_core(std::move(core->first));
  if (const std::size_t unanswered = round->unanswered; unanswered > kLoggedUnansweredServers) {
    log_owned_message(state,
                      "latency check: " + std::to_string(unanswered - kLoggedUnansweredServers) +
                          " more servers without a successful VPN probe");
  }
  co_return end_round(app, guard);
}

}  // namespace

asio::awaitable<void> ping_round(App app) {
  // Not in the loop's condition: GCC 12 miscompiles a co_await there.
  for (;;) {
    const bool again = co_await one_round(app);
    if (!again) break;
  }
}

}  // namespace pavrin
