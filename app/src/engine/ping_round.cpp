#include "engine/ping_round.h"

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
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
#include "core/descriptor_limit.h"
#include "core/ports.h"
#include "core/start_core.h"
#include "engine/taken_port.h"
#include "net/outside_services.h"
#include "net/probe.h"
#include "runtime/sleep.h"
#include "state/latency.h"
#include "state/publish.h"
#include "state/timings.h"

namespace pavrin {
namespace {

struct RoundServer {
  std::string id;
  Json outbound;
  std::uint16_t port = 0;  // on the batch's core
};

// What one server's measuring gave.
struct Measured {
  bool done = false;                   // false: the round was dropped meanwhile
  std::vector<LatencySample> samples;  // empty when no warm-up was answered
  std::string failure;                 // why not, then
};

// A server that failed, kept back until the round knows whether its core was to blame.
struct HeldServer {
  std::size_t index = 0;
  Measured measured;
};

// What the probing threads of one round share.
struct Round {
  Round(App a, OutsideServices s) : app(std::move(a)), services(std::move(s)) {}

  App app;
  OutsideServices services;
  std::vector<RoundServer> servers;
  // The batch on the core now: indexes into `servers`, in order.
  std::vector<std::size_t> batch;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};  // probing threads that are done
  // Set when the round is dropped before its end (the runtime stops at exit): the probing
  // threads then stop after the request in flight instead of working through the list.
  std::atomic<bool> abandoned{false};
  // Set when the batch's core ended, or failed a run of servers after it had answered: the
  // threads stop, and the servers it failed are measured again on a new one.
  std::atomic<bool> core_broken{false};
  bool core_exited = false;  // the batch's core ended by itself; the round's own coroutine only
  // Servers that answered no warm-up: the first few are logged one by one, the rest counted.
  std::atomic<std::size_t> unanswered{0};
  std::atomic<std::size_t> measured{0};

  std::mutex mutex;                // guards what follows
  bool core_answered = false;      // the batch's core measured a server
  std::vector<HeldServer> held;    // failures since its last answer
  std::vector<std::size_t> again;  // batch servers to measure on a new core
};

// On a way out before the batch's end (the runtime drops the round at exit): the threads are
// told to stop, then the core is killed, so that the requests in flight through it fail at
// once and the threads end soon after, and no core outlives the round.
class StopBatchOnLeave {
 public:
  StopBatchOnLeave(std::atomic<bool>& abandoned, CoreProcess& core)
      : abandoned_(abandoned), core_(core) {}
  StopBatchOnLeave(const StopBatchOnLeave&) = delete;
  StopBatchOnLeave& operator=(const StopBatchOnLeave&) = delete;
  ~StopBatchOnLeave() {
    if (!ended_) abandoned_ = true;
    stop_core(core_);
  }
  void ended() { ended_ = true; }

 private:
  std::atomic<bool>& abandoned_;
  CoreProcess& core_;
  bool ended_ = false;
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
asio::awaitable<bool> wait_for_probe_core(const Timings& timings, const CoreProcess& core,
                                          const std::vector<std::uint16_t>& ports) {
  auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < timings.probe_core_ready_rounds; ++i) {
    asio::steady_timer pause(executor, timings.probe_core_ready_pause);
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

// "no server measured", or how many servers of the round are left unmeasured.
std::string unmeasured_text(const Round& round) {
  const std::size_t measured = round.measured;
  if (measured == 0) return "no server measured";
  return std::to_string(round.servers.size() - measured) + " servers not measured";
}

// The probe core for the batch's first servers, up and listening, with its ports: as many
// as could be reserved just now (at least one), the batch cut to them. Started again on fresh
// ports when one was taken before it bound it. None, logged once, when it never came up.
asio::awaitable<std::optional<CoreProcess>> start_probe_core(Round& round) {
  AppState& state = round.app.state();
  std::string why;
  for (int start = 1; start <= kCoreStartTries; ++start) {
    const std::vector<std::uint16_t> ports = reserve_quiet_ports(round.batch.size());
    if (ports.empty()) {
      why = "no free loopback port";
      break;
    }
    round.batch.resize(std::min(round.batch.size(), ports.size()));
    std::vector<std::pair<std::string, Json>> servers;
    servers.reserve(round.batch.size());
    for (std::size_t i = 0; i < round.batch.size(); ++i) {
      RoundServer& server = round.servers[round.batch[i]];
      server.port = ports[i];
      servers.emplace_back(server.id, server.outbound);
    }
    Json document = build_probe_config(servers, ports);
    CoreLaunch launch = CoreLaunch::for_this_app();
    launch.root = state.system_root;
    auto core = start_core(state.xray_dir, document, state.log, "probe", launch);
    if (!core) {
      why = core.error();
      break;
    }
    if (co_await wait_for_probe_core(state.timings, *core, ports))
      co_return std::move(core).value();
    const bool taken = co_await ended_on_taken_port(*core);
    kill_and_reap_core(std::move(core).value());
    if (!taken) {
      why = "it exited";
      break;
    }
    why = "a port chosen for it was taken, " + std::to_string(start) +
          (start == 1 ? " time" : " times");
  }
  log_owned_message(*state.log, "latency check: the probe core did not come up (" + why + "); " +
                                    unmeasured_text(round));
  co_return std::nullopt;
}

// The per-server lines of a round stop here, so that a long list cannot push the rest of the
// log out of its 400 lines; the others are counted in one line at the end.
constexpr std::size_t kLoggedUnansweredServers = 20;

// What measuring one server gave: no samples when neither endpoint answered the warm-up,
// else one per measured request; not done when the round was abandoned. Blocks the calling
// thread for the requests.
Measured measure_server(const Round& round, const RoundServer& server) {
  const OutsideServices& services = round.services;
  Measured out;
  auto client = build_http_client(
      true, server.port, round.app.state().timings.latency_request_limit, services.ca_file);
  std::optional<std::size_t> answered;
  if (client) {
    for (std::size_t endpoint = 0; endpoint < services.probe_endpoints.size(); ++endpoint) {
      if (round.abandoned) return out;
      const ProbeResult warm_up = https_probe_blocking(*client, probe_url(services, endpoint));
      if (warm_up.ok()) {
        answered = endpoint;
        break;
      }
      out.failure = warm_up.error();
    }
  } else {
    out.failure = https_probe_failure_text(client.error());
  }
  if (answered) {
    const std::string url = probe_url(services, *answered);
    for (int i = 0; i < kMeasuredRequests; ++i) {
      if (round.abandoned) return out;
      const ProbeResult r = https_probe_blocking(*client, url);
      out.samples.push_back(r.ok() ? LatencySample(*r) : std::nullopt);
    }
  }
  out.done = !round.abandoned;
  return out;
}

bool every_sample_taken(const Measured& measured) {
  return !measured.samples.empty() &&
         std::ranges::all_of(measured.samples,
                             [](const LatencySample& s) { return s.has_value(); });
}

// Adds a server's samples (one missing value when it answered no warm-up) to the history and
// says so in a "ping" event.
void record_server(Round& round, const RoundServer& server, const Measured& measured) {
  AppState& state = round.app.state();
  ++round.measured;
  std::vector<LatencySample> samples = measured.samples;
  if (samples.empty()) {
    if (round.unanswered.fetch_add(1) < kLoggedUnansweredServers) {
      log_owned_message(*state.log, "latency check " + server.id + ": " + measured.failure +
                                        "; no successful VPN probe (not proof that the server "
                                        "is down)");
    }
    samples.emplace_back(std::nullopt);
  }
  {
    auto inner = state.inner.lock();
    // A server that an add, refresh or remove took away meanwhile gets no history.
    if (!listed(*inner, server.id)) return;
    for (const LatencySample& s : samples) record_latency_sample(inner->ping_history, server.id, s);
  }
  publish_ping(round.app, server.id);
}

void record_held(Round& round, std::vector<HeldServer> held) {
  for (const HeldServer& h : held) record_server(round, round.servers[h.index], h.measured);
}

// A server with every sample taken vouches for the core, and for the failures held before it;
// a failure is held while the core may be to blame, and a run of them marks it stuck.
void probe_server(Round& round, std::size_t index) {
  Measured measured = measure_server(round, round.servers[index]);
  if (!measured.done) return;
  if (every_sample_taken(measured)) {
    std::vector<HeldServer> held;
    {
      const std::lock_guard lock(round.mutex);
      round.core_answered = true;
      held.swap(round.held);
    }
    record_held(round, std::move(held));
    record_server(round, round.servers[index], measured);
    return;
  }
  const std::lock_guard lock(round.mutex);
  if (round.core_broken) {
    round.again.push_back(index);
    return;
  }
  round.held.push_back({index, std::move(measured)});
  if (round.core_answered && round.held.size() >= kProbeCoreFailureRun) round.core_broken = true;
}

// Takes the batch's next server in order until none is left, on a thread of the round's own.
void probing_worker(Round& round) noexcept {
  try {
    for (;;) {
      if (round.abandoned || round.core_broken) break;
      const std::size_t i = round.next.fetch_add(1);
      if (i >= round.batch.size()) break;
      probe_server(round, round.batch[i]);
    }
  } catch (...) {
    // A fault (out of memory) ends this thread's share of the round, nothing more.
  }
  ++round.finished;
}

// The batch's servers probed on `core`, at most kServersProbedAtOnce at the same time: one
// thread each, so that the requests neither wait for nor hold up the runtime's blocking pool,
// and their times are not skewed by other work. The threads touch nothing of the runtime
// (the round looks at their count instead of being woken), so that dropping the round while
// the runtime goes away is safe. The core is watched meanwhile; it is killed and reaped on
// every way out.
asio::awaitable<void> probe_batch(std::shared_ptr<Round> round, CoreProcess& core) {
  auto executor = co_await asio::this_coro::executor;
  const std::size_t workers = std::min(kServersProbedAtOnce, round->batch.size());
  round->next = 0;
  round->finished = 0;
  round->core_broken = false;
  round->core_exited = false;
  {
    const std::lock_guard lock(round->mutex);
    round->core_answered = false;
  }
  asio::thread_pool threads(workers);
  StopBatchOnLeave stop(round->abandoned, core);
  for (std::size_t w = 0; w < workers; ++w) {
    asio::post(threads, [round] { probing_worker(*round); });
  }
  asio::steady_timer tick(executor);
  while (round->finished < workers) {
    tick.expires_after(kFinishedPoll);
    std::error_code ec;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!round->core_exited && core.has_exited().value_or(false)) {
      round->core_exited = true;
      round->core_broken = true;
    }
  }
  threads.join();
  // A core that ended after the last poll leaves its held failures in doubt too.
  const std::lock_guard lock(round->mutex);
  if (!round->core_exited && !round->held.empty() && core.has_exited().value_or(false)) {
    round->core_exited = true;
    round->core_broken = true;
  }
  stop.ended();
}

// How the core ended, from its wait status.
std::string exit_text(const CoreProcess& core) {
  const std::optional<int> status = core.wait_status();
  if (status && *status >= 0 && WIFEXITED(*status)) {
    return "it exited with status " + std::to_string(WEXITSTATUS(*status));
  }
  if (status && *status >= 0 && WIFSIGNALED(*status)) {
    return "it ended on signal " + std::to_string(WTERMSIG(*status));
  }
  return "it ended";
}

// After a batch on a core that ended or got stuck: the servers it failed, and those it never
// began, go back to the front of `left`; one line says what happened. The core is reaped.
asio::awaitable<void> requeue_after_broken_core(Round& round, const CoreProcess& core,
                                                std::deque<std::size_t>& left, bool restart) {
  // Its last lines are read soon after it is gone.
  for (int i = 0; i < 50 && !core.output_ended(); ++i) co_await sleep_for(kFinishedPoll);
  std::vector<std::size_t> again;
  {
    const std::lock_guard lock(round.mutex);
    again.swap(round.again);
    for (const HeldServer& h : round.held) again.push_back(h.index);
    round.held.clear();
  }
  for (std::size_t i = round.next; i < round.batch.size(); ++i) again.push_back(round.batch[i]);
  std::sort(again.begin(), again.end());
  left.insert(left.begin(), again.begin(), again.end());

  std::string cause = round.core_exited
                          ? "the probe core ended during the round (" + exit_text(core)
                          : "the probe core stopped answering (" +
                                std::to_string(kProbeCoreFailureRun) + " servers failed in a row";
  const std::string last = core.last_output_line();
  cause += last.empty() ? "; it wrote nothing)" : "; its last line: " + last + ")";
  const std::string next =
      restart ? "; a new one measures the " + std::to_string(left.size()) + " servers left"
              : "; " + unmeasured_text(round);
  log_owned_message(*round.app.state().log, "latency check: " + cause + next);
}

// The servers that may go on one core now: as many as the descriptors left here (the
// reservation holds one a port) and in the core (one a port, beside its own) allow.
std::size_t batch_room() {
  const std::size_t limit = descriptor_limit();
  const std::size_t left = descriptors_left();
  if (limit <= kProbeSpareDescriptors || left <= kProbeSpareDescriptors) return 0;
  return std::min(
      {kProbeBatchServers, left - kProbeSpareDescriptors, limit - kProbeSpareDescriptors});
}

// Every server of the round, batch after batch.
asio::awaitable<void> probe_all(std::shared_ptr<Round> round) {
  std::deque<std::size_t> left;
  for (std::size_t i = 0; i < round->servers.size(); ++i) left.push_back(i);
  int restarts = 0;
  while (!left.empty()) {
    const std::size_t room = batch_room();
    if (room == 0) {
      log_owned_message(round->app.state(), "latency check: too few descriptors left (" +
                                                std::to_string(descriptors_left()) + " of " +
                                                std::to_string(descriptor_limit()) + "); " +
                                                unmeasured_text(*round));
      co_return;
    }
    round->batch.assign(left.begin(),
                        left.begin() + static_cast<std::ptrdiff_t>(std::min(room, left.size())));
    auto core = co_await start_probe_core(*round);
    if (!core) co_return;
    left.erase(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(round->batch.size()));
    co_await probe_batch(round, *core);
    if (round->core_broken) {
      const bool restart = restarts < kProbeCoreRestarts;
      co_await requeue_after_broken_core(*round, *core, left, restart);
      if (!restart) co_return;
      ++restarts;
    } else {
      std::vector<HeldServer> held;
      {
        const std::lock_guard lock(round->mutex);
        held.swap(round->held);
      }
      record_held(*round, std::move(held));
    }
  }
}

// One round over the list as it is now; true when the list changed meanwhile.
asio::awaitable<bool> one_round(App app) {
  AppState& state = app.state();
  std::vector<RoundServer> servers;
  {
    auto inner = state.inner.lock();
    if (inner->pinging || !inner->subscription) co_return false;
    for (const Server& s : inner->subscription->servers) servers.push_back({s.id, s.outbound});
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

  auto round = std::make_shared<Round>(app, std::move(services).value());
  round->servers = std::move(servers);
  co_await probe_all(round);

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
