#pragma once
// Every wait of the connection engine and the periodic tasks in one value. The defaults are
// the program's own figures; setup passes them unchanged, and only tests shrink them.

#include <chrono>

namespace pavrin {

struct Timings {
  // Connecting one server: the configured ports coming free after the previous core.
  int port_wait_rounds = 20;
  std::chrono::milliseconds port_wait_pause{50};
  // The new core's SOCKS port accepting a connection.
  int listen_rounds = 40;
  std::chrono::milliseconds listen_pause{100};
  // The latency round's probe core accepting on its ports: up to this many tries, this far
  // apart; past them the round goes on all the same.
  int probe_core_ready_rounds = 30;
  std::chrono::milliseconds probe_core_ready_pause{100};
  // One request of the latency round through the probe core, all of it (connection, TLS and
  // answer): past it the request fails, and a core that stopped answering is noticed by its
  // run of failures.
  std::chrono::milliseconds latency_request_limit{12'000};
  // The connection probe through the new core, and its one retry.
  std::chrono::milliseconds probe_timeout{8'000};
  std::chrono::milliseconds probe_retry_timeout{5'000};
  // The probes through a new or changed tunnel: up to this many, each this long.
  int tunnel_probes = 2;
  std::chrono::milliseconds tunnel_probe_timeout{6'000};
  // The helper's answer to one request.
  std::chrono::milliseconds helper_read_timeout{15'000};

  // The connection monitor: one tick, the core's counters read with this limit, and the
  // system proxy checked every this many ticks.
  std::chrono::milliseconds monitor_tick{1'000};
  std::chrono::milliseconds stats_timeout{2'000};
  int proxy_check_ticks = 3;
  // The health check: its period, its probe and the probe's one retry, and the limit of one
  // reachability target (name resolution and TCP connection together).
  std::chrono::milliseconds health_period{20'000};
  std::chrono::milliseconds health_probe_timeout{8'000};
  std::chrono::milliseconds health_retry_timeout{6'000};
  std::chrono::milliseconds reachability_timeout{4'000};
  // The update timer: the first check after start, then the pause between checks.
  std::chrono::milliseconds update_first_check{15'000};
  std::chrono::milliseconds update_check_period{21'600'000};
  // An installation waits this long for the lock on the application bundle's folder; while
  // someone else holds it at start, the leftovers of an interrupted update are looked at
  // again after each retry period.
  std::chrono::milliseconds update_lock_wait{30'000};
  std::chrono::milliseconds interrupted_update_retry{60'000};
  // The exit's one deadline, from the first quit, termination signal or exit step: the give-back
  // of the system proxy and the end of the runtime wait no longer in all. Past it the backup
  // stays in "settings.json" for the next start, and the program ends even while a step it runs
  // hangs.
  std::chrono::milliseconds exit_limit{5'000};
  // The subscription timer's tick.
  std::chrono::milliseconds subscription_timer_period{600'000};
  // The longest the page waits for the start's read of the stored subscription before it shows
  // the onboarding screen; a read that ends later still brings the list.
  std::chrono::milliseconds stored_subscription_wait{2'000};
  // The longest one use of the keychain waits for it, all its calls together: the start's read
  // of the key, or the seal of an add or a refresh, which a keyring that never answers fails
  // then with "storage_keychain". One D-Bus call's own limit; room for a person to answer an
  // access prompt.
  std::chrono::milliseconds keychain_wait{25'000};
  // An add's latency round starts this long after the answer: its probe core and first probes
  // would otherwise take the processor while the window lays out and paints the new list.
  std::chrono::milliseconds round_after_add{1'000};
};

}  // namespace pavrin
