// Connect click to status "on" in mode "proxy" over the stand-ins, with the engine's own
// waits (the program's figures), step by step beside the floor those steps allow; then
// disconnect to "off" with the proxy given back. Prints figures; not a test.
//   connect_bench [runs=20]
//
// Steps are told apart by what the outside sees: the "connecting" publication, the core's
// run record, the probe's CONNECT at the VPN server, the backup written to "settings.json"
// just before the proxy is set, and the "on" publication.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/core_config.h"
#include "core/ports.h"
#include "core/start_core.h"
#include "core_listening.h"
#include "engine/connect.h"
#include "engine/connection_stop.h"
#include "fake_mac.h"
#include "macos/network.h"
#include "net/outside_services.h"
#include "net/probe.h"
#include "state/app.h"
#include "store/settings.h"
#include "subscription_fixtures.h"
#include "support/https_server.h"
#include "support/run_on.h"
#include "support/socks5_server.h"
#include "support/test_ca.h"

namespace {

using namespace pavrin;
using Clock = std::chrono::system_clock;
using Ms = std::chrono::duration<double, std::milli>;

// Records when "state" was published with each status.
class TimingDesktop final : public Desktop {
 public:
  Status create_window(const shell::WindowOptions&) override { return {}; }
  Result<std::shared_ptr<TrayControl>> create_tray(shell::TrayOptions) override {
    return unexpected("no tray");
  }
  std::shared_ptr<WindowControl> window(std::string_view) override { return nullptr; }
  std::shared_ptr<TrayControl> tray(std::string_view) override { return nullptr; }
  void emit(std::string_view event, const Json& payload) override {
    if (event != "state") return;
    std::lock_guard lock(mutex_);
    const std::string status = payload["conn"]["status"].get<std::string>();
    if (!first_.count(status)) first_[status] = Clock::now();
  }
  void notify(std::string, std::string) override {}
  void post_to_main(std::function<void()> job) override { job(); }
  void exit(int) override {}
  Status set_start_at_login(bool) override { return {}; }

  Clock::time_point at(const std::string& status) {
    std::lock_guard lock(mutex_);
    return first_.at(status);
  }
  void reset() {
    std::lock_guard lock(mutex_);
    first_.clear();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Clock::time_point> first_;
};

Clock::time_point modified(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// steady_clock stamps of the SOCKS server as system_clock ones.
Clock::time_point on_system_clock(std::chrono::steady_clock::time_point t) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(t - std::chrono::steady_clock::now());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double ms(Clock::duration d) {
  return Ms(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::filesystem::path xray_dir = PAVRIN_STANDIN_XRAY_DIR;

  testing::FakeMac mac;
  mac.set_services(nlohmann::ordered_json::array(
      {testing::active_service(
           "Wi-Fi", {{"web", {{"enabled", true}, {"server", "proxy.corp"}, {"port", 8080}}}}),
       testing::active_service("Ethernet")}));
  testing::TempDir dir;
  testing::TestCa ca;
  testing::TestHttpsServer site(ca, {"probe.localhost"});
  site.routes().Get("/generate_204",
                    [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  site.start();
  testing::TestSocks5Server vpn;
  const std::string ca_file = ca.write_pem(dir / "ca.pem").string();
  OutsideServices services;
  services.probe_endpoints = {"https://probe.localhost:" + std::to_string(site.port()),
                              "https://probe.localhost:" + std::to_string(site.port())};
  services.ca_file = ca_file;
  // Nothing of the bench asks the public internet: the lookups and the health check's
  // targets are the probe site too.
  const std::string site_target = "127.0.0.1:" + std::to_string(site.port());
  testing::write_file(
      dir / "services.json",
      Json{{"probe_endpoints", {services.probe_endpoints[0], services.probe_endpoints[1]}},
           {"geo_primary", services.probe_endpoints[0]},
           {"geo_fallback", services.probe_endpoints[0]},
           {"reachability_targets", {site_target, site_target, site_target}},
           {"ca_file", ca_file}}
          .dump());
  testing::ScopedEnv services_env(std::string(kOutsideServicesVariable),
                                  (dir / "services.json").string());
  const Json outbound = {
      {"protocol", "socks"},
      {"settings", {{"servers", {{{"address", "127.0.0.1"}, {"port", vpn.port()}}}}}}};

  // The floors, each measured alone.
  const Timings timings;
  std::vector<double> core_returned, core_ready, probe, snapshot, enable, give_back, save;
  for (int i = 0; i < runs; ++i) {
    const auto ports = reserve_free_ports(3);
    Json doc = build_core_config(outbound, {}, std::nullopt,
                                 pack_core_ports(ports[0], ports[1], ports[2]), {}, {});
    CoreLaunch launch = CoreLaunch::for_this_app();
    launch.root = mac.root();
    const auto start = Clock::now();
    auto core = start_core(xray_dir, doc, std::make_shared<LogSink>(), "core", launch);
    if (!core) {
      std::fprintf(stderr, "core: %s\n", core.error().c_str());
      return 1;
    }
    core_returned.push_back(ms(Clock::now() - start));
    // The engine's own limit for a core to listen.
    const auto listening =
        testing::wait_core_listening(*core, ports[0], timings.listen_rounds * timings.listen_pause,
                                     std::chrono::microseconds(200));
    if (listening != testing::CoreListening::accepting) {
      std::fprintf(stderr, "core: %s\n", testing::describe(listening));
      return 1;
    }
    core_ready.push_back(ms(Clock::now() - start));
    const auto probed = Clock::now();
    (void)probe_via_proxy_blocking(ports[0], timings.probe_timeout, services);
    probe.push_back(ms(Clock::now() - probed));
    kill_and_reap_core(std::move(*core));

    auto t = Clock::now();
    const ProxyBackup backup = snapshot_system_proxy(mac.root());
    snapshot.push_back(ms(Clock::now() - t));
    t = Clock::now();
    (void)enable_system_proxy(mac.root(), ports[1]);
    enable.push_back(ms(Clock::now() - t));
    t = Clock::now();
    (void)give_back_proxy_settings(mac.root(), backup.services, true, ports[1]);
    give_back.push_back(ms(Clock::now() - t));
    t = Clock::now();
    save_settings_file(dir.path(), default_settings());
    save.push_back(ms(Clock::now() - t));
  }

  TimingDesktop desktop;
  testing::FakeKeychain keychain;
  std::vector<double> total, publish_connecting, core_start, listen_wait, probe_step, proxy_step,
      disconnect;
  {
    Runtime runtime(4, 8);
    AppState state(
        AppStateParts{
            .data_dir = dir.path(),
            .device = DeviceInfo{"0123456789abcdef0123456789abcdef", "14.5", "Bench Mac"},
            .xray_dir = xray_dir,
            .version = "0.2.13-macos.1",
            .log = std::make_shared<LogSink>(),
            .failover_tx = std::make_shared<FailureQueue>(runtime.executor()),
            .presence_tx = std::make_shared<PresenceChannel>(runtime.executor(), PresenceValue{}),
            .system_root = mac.root(),
            .subscription_key = SubscriptionKeyItem{&keychain, subscription_key_query()},
            .timings = Timings{},
            .helper = HelperClientConfig{},
        },
        InnerState{});
    {
      Subscription sub;
      Server s;
      s.id = "bench";
      s.outbound = outbound;
      sub.servers.push_back(std::move(s));
      auto inner = state.inner.lock();
      inner->subscription = std::move(sub);
      const auto ports = reserve_free_ports(2);
      inner->settings.socks_port = ports[0];
      inner->settings.http_port = ports[1];
    }
    const App app(desktop, runtime, state);
    for (int i = 0; i < runs; ++i) {
      desktop.reset();
      const std::size_t connects_before = vpn.targets().size();
      const auto t0 = Clock::now();
      const auto error = testing::run_on(
          runtime, connect_with_failover(app, std::string("bench"), std::nullopt, {}, false));
      if (error) {
        std::fprintf(stderr, "connect: %s\n", error->c_str());
        return 1;
      }
      const auto t_on = desktop.at("on");
      const auto t_connecting = desktop.at("connecting");
      pid_t pid = 0;
      if (auto in = state.inner.lock(); in->core) pid = in->core->process.pid();
      const auto t_core =
          modified(mac.state_dir() / "xray" / "runs" / std::to_string(pid) / "args.json");
      const auto targets = vpn.targets();
      const auto t_vpn = on_system_clock(targets.at(connects_before).at);
      const auto t_saved = modified(dir / "settings.json");
      total.push_back(ms(t_on - t0));
      publish_connecting.push_back(ms(t_connecting - t0));
      core_start.push_back(ms(t_core - t_connecting));
      listen_wait.push_back(ms(t_vpn - t_core));
      probe_step.push_back(ms(t_saved - t_vpn));
      proxy_step.push_back(ms(t_on - t_saved));

      const auto t_dc = Clock::now();
      stop_connection(app);
      disconnect.push_back(ms(Clock::now() - t_dc));
    }
    runtime.shutdown();
  }

  const double m_start = median(core_returned);
  const double m_ready = median(core_ready);
  const double pause = Ms(timings.listen_pause).count();
  // The listen wait looks every pause, the first time one pause after start_core returned.
  const double listen_floor = std::max(1.0, std::ceil((m_ready - m_start) / pause)) * pause;
  const double m_probe = median(probe);
  const double m_save = median(save);
  const double floors[] = {m_save, m_start, listen_floor, m_probe + median(snapshot) + m_save,
                           median(enable)};
  const double measured[] = {median(publish_connecting), median(core_start), median(listen_wait),
                             median(probe_step), median(proxy_step)};
  const char* names[] = {"settings saved, \"connecting\" published", "ports chosen, core started",
                         "listen wait", "probe, backup taken and saved",
                         "system proxy set, \"on\" published"};
  double floor = 0;
  std::printf(
      "connect -> \"on\", mode proxy, stand-ins, the program's waits, median of %d "
      "runs (ms)\n",
      runs);
  std::printf("  %-40s %9s %9s\n", "step", "measured", "floor");
  for (int i = 0; i < 5; ++i) {
    std::printf("  %-40s %9.1f %9.1f\n", names[i], measured[i], floors[i]);
    floor += floors[i];
  }
  std::printf("  %-40s %9.1f %9.1f   beyond the floors: %.1f\n", "total", median(total), floor,
              median(total) - floor);
  std::printf(
      "  floors: settings write %.1f, start_core %.1f (listening after %.1f), listen "
      "rounds of %.0f, probe %.1f,\n          networksetup snapshot %.1f, enable %.1f\n",
      m_save, m_start, m_ready, pause, m_probe, median(snapshot), median(enable));
  std::printf(
      "disconnect -> \"off\", proxy given back: %.1f ms (floor: give-back %.1f + "
      "settings write %.1f)\n",
      median(disconnect), median(give_back), m_save);
  return 0;
}
