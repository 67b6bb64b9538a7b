#include "engine/connect_server.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/core_config.h"
#include "core/ports.h"
#include "core/self_path.h"
#include "core/start_core.h"
#include "engine/connect.h"
#include "engine/connection_owner.h"
#include "engine/connection_tasks.h"
#include "engine/system_proxy_owner.h"
#include "engine/taken_port.h"
#include "engine/tun_request.h"
#include "engine/tunnel_lease.h"
#include "engine/unix_now.h"
#include "macos/network.h"
#include "net/outside_services.h"
#include "net/probe.h"
#include "pavrin/app_routes.h"
#include "runtime/sleep.h"
#include "state/publish.h"
#include "state/server_choice.h"
#include "state/settings_owner.h"

namespace pavrin {

ConnectFailure make_connect_failure(std::string server_id, std::string error,
                                    std::uint64_t generation) {
  return ConnectFailure{std::move(server_id), std::move(error), generation};
}

namespace {

using Kind = ConnectOutcome::Kind;

// What one attempt keeps for itself; later settings changes do not reach it.
struct Attempt {
  explicit Attempt(App a) : app(a) {}

  App app;
  std::uint64_t generation = 0;
  Server server;
  std::vector<Json> panel_rules;
  std::optional<Json> dns;
  Settings settings;
  CorePorts ports;
  std::optional<CoreProcess> core;

  [[nodiscard]] AppState& state() const { return app.state(); }
  [[nodiscard]] const Timings& timings() const { return app.state().timings; }

  [[nodiscard]] bool current() const { return is_current(state(), generation); }

  // Kills and reaps the attempt's core. `core_pid` is cleared first, so that no SIGKILL sent
  // by id can reach the number once the system may hand it out again.
  void drop_core() {
    if (!core) return;
    forget_core_pid();
    kill_and_reap_core(std::move(*core));
    core.reset();
  }
  void forget_core_pid() const {
    const auto pid = static_cast<std::uint32_t>(core->pid());
    auto inner = state().inner.lock();
    if (inner->core_pid == pid) inner->core_pid.reset();
  }

  ConnectOutcome fail(std::string error) {
    drop_core();
    return {Kind::failed, make_connect_failure(server.id, std::move(error), generation)};
  }
  ConnectOutcome superseded() {
    drop_core();
    return {Kind::superseded, {}};
  }
};

// The server chosen and recorded, the connection "connecting" under a new
// generation. The previous core comes back to be stopped.
struct Selected {
  bool found = false;
  std::optional<std::uint32_t> old_pid;
  std::optional<KeptCore> old_core;
};

Selected select_and_record(Attempt& a, const std::optional<std::string>& server_id,
                           const std::optional<std::string>& group,
                           const std::vector<std::string>& excluded) {
  Selected out;
  auto inner = a.state().inner.lock();
  const auto chosen = select_server(*inner, server_id, group, excluded);
  if (!chosen) return out;
  const Subscription& sub = *inner->subscription;
  a.server = *std::find_if(sub.servers.begin(), sub.servers.end(),
                           [&](const Server& s) { return s.id == *chosen; });
  a.panel_rules = sub.panel_rules;
  if (!sub.dns.is_null()) a.dns = sub.dns;
  BegunConnection begun = begin_connection(*inner, a.server.id);
  a.generation = begun.generation;
  inner->settings.last_server = a.server.id;
  out.old_pid = begun.old_pid;
  out.old_core = std::move(begun.old_core);
  a.settings = copy_settings(inner->settings);
  out.found = true;
  return out;
}

// The configured ports, once the previous core has let go of them (when `wait` is set); free
// ones otherwise.
asio::awaitable<void> choose_ports(Attempt& a, bool wait) {
  const Settings& s = a.settings;
  for (int round = 0; wait && round < a.timings().port_wait_rounds; ++round) {
    if (port_is_free(s.socks_port) && port_is_free(s.http_port)) break;
    co_await sleep_for(a.timings().port_wait_pause);
  }
  const auto ports = choose_loopback_ports({s.socks_port, s.http_port, 0});
  a.ports.socks = ports[0];
  a.ports.http = ports[1];
  a.ports.metrics = ports[2];
}

enum class Listening { yes, superseded, exited, timed_out };

// Until the new core's SOCKS port accepts, or the core or the attempt ends. Its HTTP port,
// bound after the SOCKS port, must accept too, and the core still be there: another program's
// listener on the SOCKS port is not taken for the core.
asio::awaitable<Listening> wait_until_listening(Attempt& a) {
  for (int round = 0; round < a.timings().listen_rounds; ++round) {
    co_await sleep_for(a.timings().listen_pause);
    if (!a.current()) co_return Listening::superseded;
    if (a.core->has_exited().value_or(false)) co_return Listening::exited;
    if (co_await accepts_connection(a.ports.socks) && co_await accepts_connection(a.ports.http) &&
        !a.core->has_exited().value_or(false)) {
      co_return Listening::yes;
    }
  }
  co_return Listening::timed_out;
}

// Whether the server answered through the core: a probe, and one retry.
asio::awaitable<bool> prove_path(Attempt& a) {
  auto services = outside_services_from_environment();
  if (!services) {
    // Never fall back to the public services when the override file is broken.
    log_owned_message(a.state(), "connection probe: " + services.error());
    co_return false;
  }
  Runtime& runtime = a.app.runtime();
  const ProbeResult first =
      co_await probe_via_proxy(runtime, a.ports.socks, a.timings().probe_timeout, *services);
  if (first.ok()) co_return true;
  log_owned_message(a.state(), "connection probe: " + first.error());
  if (!a.current()) co_return false;
  const ProbeResult retry =
      co_await probe_via_proxy(runtime, a.ports.socks, a.timings().probe_retry_timeout, *services);
  if (retry.ok()) co_return true;
  log_owned_message(a.state(), "connection probe retry: " + retry.error());
  co_return false;
}

// Mode "proxy": the system proxy at the core's HTTP port. None when the attempt goes on.
asio::awaitable<std::optional<ConnectOutcome>> bring_in_system_proxy(Attempt& a) {
  AppState& state = a.state();
  // The tunnel is stopped before the proxy is set.
  close_held_tunnel(a.app);

  // The set waits for its turn at the system proxy's owner: after a give-back asked before it,
  // and before one asked while it runs, which then gives back all that it wrote.
  std::optional<Result<ProxyApplyResult>> result;
  try {
    auto job = [app = a.app, generation = a.generation, port = a.ports.http] {
      return set_system_proxy_for(app, generation, port);
    };
    result = co_await a.app.runtime().run_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return a.fail(std::string("proxy:") + e.what());
  }
  if (!result) co_return a.superseded();  // ended before its turn came: nothing written
  // No backup on disk: the Mac was left as it was.
  if (!*result) co_return a.fail("proxy:" + result->error());
  const ProxyApplyResult& applied = **result;
  log_proxy_apply_result(*state.log, a.ports.http, applied);
  {
    auto inner = state.inner.lock();
    if (is_current(*inner, a.generation)) inner->conn.proxy = proxy_owner_label(applied.status);
  }
  co_return std::nullopt;
}

// Mode "tun": the helper's tunnel into the core. None when the attempt goes on.
asio::awaitable<std::optional<ConnectOutcome>> bring_in_tunnel(Attempt& a) {
  AppState& state = a.state();
  auto routes = sanitize_app_routes(a.settings.app_routes);
  if (!routes) co_return a.fail(routes.error());

  // The held session is the job's alone while it runs: it is out of the shared state, and the
  // start is counted in flight until the job settles it.
  struct Exchange {
    TunStartRequest request;
    std::optional<TunSession> held;
  } ex;
  {
    auto inner = state.inner.lock();
    ex.request.socks_port = a.ports.socks;
    ex.request.kill_switch = a.settings.kill_switch;
    ex.request.direct_domains = collect_direct_domains(*inner);
    ex.request.direct_apps = collect_direct_apps(own_executable_path(), state.xray_dir / "xray");
    ex.request.app_routes = std::move(*routes);
    ex.held = begin_tunnel_start(*inner);
  }
  const bool differs = tun_request_differs(ex.held ? &ex.held->request : nullptr, ex.request);

  // The exchange may outlast the connection: an answer that arrives after a disconnect, a final
  // failure or a newer connect is settled by the job and never kept.
  TunnelStart started;
  try {
    auto job = [state = &state, generation = a.generation, exchange = &ex] {
      return start_tunnel_for(*state, generation, std::move(exchange->held), exchange->request);
    };
    started = co_await a.app.runtime().run_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return a.fail(std::string("tun:") + e.what());
  }
  if (started.kind == TunnelStart::Kind::failed) co_return a.fail("tun:" + started.error);
  if (started.kind == TunnelStart::Kind::superseded) co_return a.superseded();
  const TunnelAtEnd own = started.lease;

  if (differs) {
    log_owned_message(state, std::string("TUN mode on (kill switch ") +
                                 (a.settings.kill_switch ? "on" : "off") + ")");
    bool answered = false;
    auto services = outside_services_from_environment();
    if (!services) log_owned_message(state, "tunnel probe: " + services.error());
    for (int i = 0; services && !answered && i < a.timings().tunnel_probes; ++i) {
      answered = co_await probe_connection(a.app.runtime(), a.ports.socks,
                                           a.timings().tunnel_probe_timeout, *services);
    }
    if (!answered) {
      log_message(state, "no traffic through the tunnel; TUN mode turned off");
      TunnelClose close;
      close.ended = own;
      close_tunnel(a.app, close);
      co_return a.fail("tun:no_traffic");
    }
  }

  // A system proxy that an earlier connection in mode "proxy" set goes back to the user now
  // that the tunnel carries the traffic.
  (void)give_back_system_proxy(a.app, GiveBackWhen::marked);
  co_return std::nullopt;
}

// The core kept and the connection "on", when the attempt is still current.
// A settings change that came while the attempt ran, and that "set_settings" left to it:
// true when the connection must be made again under the newer settings. With the state mutex
// held.
bool routing_changed_since(const Attempt& a, const InnerState& inner) {
  return routing_differs(a.settings, inner.settings);
}

// A newer kill switch goes to the open tunnel at once, as "set_settings" does; none when the
// tunnel already has the setting. With the state mutex held.
std::optional<bool> kill_switch_to_send(const InnerState& inner) {
  if (const auto sent = held_kill_switch(inner); sent && *sent != inner.settings.kill_switch) {
    return inner.settings.kill_switch;
  }
  return std::nullopt;
}

asio::awaitable<ConnectOutcome> keep_connection(Attempt& a) {
  bool kept = false;
  bool reconnect = false;
  std::optional<bool> kill_switch;
  std::optional<KeptCore> found;  // dropped (killed and reaped) after unlocking
  {
    auto inner = a.state().inner.lock();
    if (is_current(*inner, a.generation)) {
      inner->core_pid.reset();
      found = std::exchange(inner->core, KeptCore{std::move(*a.core), a.ports});
      inner->conn.status = ConnStatus::on;
      inner->conn.since = unix_now() * 1000;
      kept = true;
      reconnect = routing_changed_since(a, *inner);
      kill_switch = kill_switch_to_send(*inner);
    }
  }
  if (!kept) co_return a.superseded();
  a.core.reset();
  found.reset();
  // When the helper refuses the newer kill switch, the connection is made again instead.
  if (kill_switch && !reconnect) {
    auto job = [state = &a.state(), value = *kill_switch] {
      return resend_kill_switch(*state, value);
    };
    reconnect = !co_await a.app.runtime().run_blocking(std::move(job));
  }
  publish_state(a.app);
  log_owned_message(a.state(), "connected (socks 127.0.0.1:" + std::to_string(a.ports.socks) +
                                   ", http 127.0.0.1:" + std::to_string(a.ports.http) + ")");
  start_connection_tasks(a.app, a.generation, a.settings.lang, a.ports);
  if (reconnect) a.app.runtime().spawn(reconnect_task(a.app, a.server.id));
  co_return ConnectOutcome{Kind::connected, {}};
}

// From the ports to "on", for the server that select_and_record chose. A coroutine of its
// own: GCC 12 reports a false mismatched-new-delete on one frame holding all of it.
asio::awaitable<ConnectOutcome> bring_up(Attempt& a) {
  AppState& state = a.state();

  // Ports, document, core listening; again on fresh ports when one was taken meanwhile.
  for (int start = 1;; ++start) {
    co_await choose_ports(a, start == 1);
    Json document = build_core_config(a.server.outbound, a.panel_rules, a.dns,
                                      pack_core_ports(a.ports.socks, a.ports.http, a.ports.metrics),
                                      a.settings.route_proxy, a.settings.route_direct);
    CoreLaunch launch = CoreLaunch::for_this_app();
    launch.root = state.system_root;
    auto started = start_core(state.xray_dir, document, state.log, "core", launch);
    if (!started) co_return a.fail(started.error());
    a.core = std::move(started).value();

    // A disconnect can kill the core by its id while the attempt still owns it.
    bool recorded = false;
    {
      auto inner = state.inner.lock();
      if (is_current(*inner, a.generation)) {
        inner->core_pid = static_cast<std::uint32_t>(a.core->pid());
        recorded = true;
      }
    }
    if (!recorded) co_return a.superseded();

    const Listening up = co_await wait_until_listening(a);
    if (up == Listening::yes) break;
    if (up == Listening::superseded) co_return a.superseded();
    if (up == Listening::timed_out) co_return a.fail("core_timeout");
    if (start >= kCoreStartTries || !co_await ended_on_taken_port(*a.core)) {
      co_return a.fail("core_exited");
    }
    a.drop_core();
    log_message(state,
                "core: a port chosen for it was taken meanwhile; starting it on fresh ports");
  }

  // The server answering through the core.
  const bool answered = co_await prove_path(a);

  if (!a.current()) co_return a.superseded();
  if (!answered) {
    a.drop_core();
    if (a.settings.mode == "proxy") {
      log_message(state,
                  "server did not answer; system proxy left unchanged (it is set only after the "
                  "server answers)");
    }
    co_return a.fail("server_unreachable");
  }

  // The machine's traffic into the core; any other mode touches neither the tunnel nor the
  // system proxy.
  if (a.settings.mode == "tun") {
    if (auto ended = co_await bring_in_tunnel(a)) co_return std::move(*ended);
  }
  if (a.settings.mode == "proxy") {
    if (auto ended = co_await bring_in_system_proxy(a)) co_return std::move(*ended);
  }

  co_return co_await keep_connection(a);
}

}  // namespace

asio::awaitable<ConnectOutcome> connect_server(App app, std::optional<std::string> server_id,
                                               std::optional<std::string> group,
                                               std::vector<std::string> excluded) {
  Attempt a(app);
  AppState& state = app.state();

  Selected selected = select_and_record(a, server_id, group, excluded);
  if (!selected.found) co_return ConnectOutcome{Kind::no_candidate, {{}, "no_server", 0}};
  save_settings(app);
  publish_state(app);
  log_owned_message(state, "connecting to " + a.server.remark + " (" + a.server.protocol + ")");
  if (selected.old_pid && *selected.old_pid > 1) {
    (void)::kill(static_cast<pid_t>(*selected.old_pid), SIGKILL);
  }
  if (selected.old_core) stop_core(selected.old_core->process);

  co_return co_await bring_up(a);
}

}  // namespace pavrin
