// Failover time and the monitor's cost. Prints figures; not a test.
//   failover_bench [runs=10] [idle seconds=30]
//
// 1. From the moment the connected server stops answering (its VPN server holds every answer)
//    to status "on" on the next server of its group, with the health period and the probe
//    timeouts at 1 s each, beside the sum of the waits the health check prescribes at those
//    settings (period + probe + retry). The server stops right after a health probe passed,
//    so a whole period lies ahead of it.
// 2. The application's CPU time per minute while "on" with no traffic and the program's own
//    waits (its networksetup runs counted: they are reaped children).

#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/connect.h"
#include "engine/connection_stop.h"
#include "engine/failover_task.h"
#include "fake_mac.h"
#include "net/outside_services.h"
#include "pavrin/testing/temp_dir.h"
#include "spine_fixture.h"
#include "support/https_server.h"
#include "support/run_on.h"
#include "support/socks5_server.h"
#include "support/test_ca.h"

namespace {

using namespace pavrin;
namespace pt = pavrin::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double cpu_seconds() {
  double total = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    ::getrusage(who, &u);
    for (const timeval& t : {u.ru_utime, u.ru_stime}) total += t.tv_sec + t.tv_usec / 1e6;
  }
  return total;
}

template <class F>
bool wait_for(F condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

// The servers of the bench: a probe endpoint and two VPN servers of one country.
struct Servers {
  pt::TestCa ca;
  pt::TestHttpsServer site{ca, {"probe.localhost"}};
  std::vector<std::unique_ptr<pt::TestSocks5Server>> vpns;
  std::string ca_file;

  explicit Servers(const std::filesystem::path& dir) {
    site.routes().Get("/generate_204",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    site.start();
    ca_file = ca.write_pem(dir / "ca.pem").string();
    for (int i = 0; i < 2; ++i) vpns.push_back(std::make_unique<pt::TestSocks5Server>());
    const std::string probe = "https://probe.localhost:" + std::to_string(site.port());
    const std::string target = "127.0.0.1:" + std::to_string(site.port());
    // No geolocation service: only the health probes reach the site once a run is on.
    const std::string no_geo =
        "https://probe.localhost:" + std::to_string(pt::unused_loopback_port());
    pt::write_file(dir / "services.json", Json{{"probe_endpoints", {probe, probe}},
                                               {"geo_primary", no_geo},
                                               {"geo_fallback", no_geo},
                                               {"ca_file", ca_file},
                                               {"reachability_targets", {target, target, target}}}
                                              .dump());
    ::setenv(std::string(kOutsideServicesVariable).c_str(), (dir / "services.json").c_str(), 1);
  }

  Subscription subscription() const {
    Subscription sub;
    for (std::size_t i = 0; i < vpns.size(); ++i) {
      Server s;
      s.id = s.name = "de" + std::to_string(i + 1);
      s.remark = "Server " + s.id;
      s.country = "DE";
      s.protocol = "SOCKS";
      s.outbound = {
          {"protocol", "socks"},
          {"settings", {{"servers", {{{"address", "127.0.0.1"}, {"port", vpns[i]->port()}}}}}}};
      sub.servers.push_back(std::move(s));
    }
    return sub;
  }
};

// One application: its runtime, state and desktop, with these waits.
struct Bench {
  Bench(const std::filesystem::path& dir, const Servers& servers, const Timings& timings)
      : runtime(4, 8) {
    state = std::make_unique<AppState>(
        AppStateParts{
            .data_dir = dir,
            .device = DeviceInfo{"0123456789abcdef0123456789abcdef", "14.5", "Bench Mac"},
            .xray_dir = PAVRIN_STANDIN_XRAY_DIR,
            .version = "0.2.13-macos.1",
            .log = std::make_shared<LogSink>(),
            .failover_tx = std::make_shared<FailureQueue>(runtime.executor()),
            .presence_tx = std::make_shared<PresenceChannel>(runtime.executor(), PresenceValue{}),
            .system_root = SystemRoot::built_in(),
            .subscription_key = SubscriptionKeyItem{&keychain, subscription_key_query()},
            .timings = timings,
            .helper = HelperClientConfig{},
        },
        InnerState{});
    auto inner = state->inner.lock();
    inner->subscription = servers.subscription();
    inner->settings.notifications = false;
  }
  ~Bench() {
    stop_connection(app());
    runtime.shutdown();
  }
  App app() { return App(desktop, runtime, *state); }
  bool connect(const std::string& id) {
    return !pt::run_on(runtime, connect_with_failover(app(), id, std::nullopt, {}, false), 60s)
                .has_value();
  }
  bool status_with(ConnStatus status, const std::string& id) {
    auto inner = state->inner.lock();
    return inner->conn.status == status && inner->conn.server_id == id;
  }

  pt::FakeKeychain keychain;
  pt::FakeDesktop desktop;
  Runtime runtime;
  std::unique_ptr<AppState> state;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int idle_seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
  pt::TempDir dir;
  pt::FakeMac mac;
  mac.set_services(nlohmann::ordered_json::array({pt::active_service("Wi-Fi")}));
  Servers servers(dir.path());

  Timings floors;
  floors.health_period = 1s;
  floors.health_probe_timeout = 1s;
  floors.health_retry_timeout = 1s;
  floors.reachability_timeout = 1s;
  const double prescribed =
      ms(floors.health_period + floors.health_probe_timeout + floors.health_retry_timeout);

  std::vector<double> times;
  std::vector<double> detections;  // until the failover's first attempt began
  {
    Bench bench(dir.path(), servers, floors);
    bench.runtime.spawn(failover_task(bench.app(), bench.state->failover_tx));
    for (int run = 0; run < runs; ++run) {
      servers.vpns[0]->set_answer_delay(0ms);
      if (!bench.connect("de1")) {
        std::fprintf(stderr, "run %d: connecting failed\n", run);
        return 1;
      }
      // Stop the server right after a health probe passed.
      const std::size_t seen = servers.site.requests().size();
      if (!wait_for([&] { return servers.site.requests().size() > seen; }, 30s)) return 1;
      const auto stopped = Clock::now();
      servers.vpns[0]->set_answer_delay(1h);
      if (!wait_for([&] { return !bench.status_with(ConnStatus::on, "de1"); }, 60s)) return 1;
      const auto detected = Clock::now();
      if (!wait_for([&] { return bench.status_with(ConnStatus::on, "de2"); }, 60s)) {
        std::fprintf(stderr, "run %d: no failover\n", run);
        return 1;
      }
      times.push_back(ms(Clock::now() - stopped));
      detections.push_back(ms(detected - stopped));
    }
    servers.vpns[0]->set_answer_delay(0ms);
  }
  std::sort(times.begin(), times.end());
  std::sort(detections.begin(), detections.end());
  const double median = times[times.size() / 2];
  std::printf(
      "failover: median %.0f ms over %d runs (min %.0f, max %.0f); prescribed waits "
      "%.0f ms (period %lld + probe %lld + retry %lld); ratio %.3f (target < 1.1)\n",
      median, runs, times.front(), times.back(), prescribed,
      static_cast<long long>(floors.health_period.count()),
      static_cast<long long>(floors.health_probe_timeout.count()),
      static_cast<long long>(floors.health_retry_timeout.count()), median / prescribed);
  std::printf(
      "  of which until the failover began: median %.0f ms (ratio %.3f); connecting the "
      "next server: %.0f ms\n",
      detections[detections.size() / 2], detections[detections.size() / 2] / prescribed,
      median - detections[detections.size() / 2]);

  {
    Bench bench(dir.path(), servers, Timings{});
    if (!bench.connect("de1")) return 1;
    const std::size_t runs_before = mac.runs().size();
    const double cpu_before = cpu_seconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const double cpu = cpu_seconds() - cpu_before;
    const double wall = ms(Clock::now() - start) / 1000;
    std::printf(
        "monitor while on: %.1f ms CPU per minute (%.3f %% of one core) over %.0f s, "
        "%zu networksetup runs, %zu stats events (target < 1 %%)\n",
        cpu / wall * 60 * 1000, cpu / wall * 100, wall, mac.runs().size() - runs_before,
        bench.desktop.emitted("stats").size());
  }
  return 0;
}
