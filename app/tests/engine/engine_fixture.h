#pragma once
// The connection engine end to end: the real engine with the stand-in core, SOCKS5 "VPN
// servers" and a probe endpoint on loopback, and the networksetup stand-in as the Mac.

#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ports.h"
#include "engine/connect.h"
#include "engine/connection_stop.h"
#include "net/outside_services.h"
#include "pavrin/testing/eventually.h"
#include "pavrin/testing/time_scale.h"
#include "spine_fixture.h"
#include "state/settings_owner.h"
#include "support/fetch.h"
#include "support/https_server.h"
#include "support/run_on.h"
#include "support/socks5_server.h"
#include "support/test_ca.h"

namespace pavrin::testing {

using namespace std::chrono_literals;

inline const std::filesystem::path kXrayDir = PAVRIN_STANDIN_XRAY_DIR;

// The page the tests fetch through the connection.
inline constexpr const char* kSiteText = "hello through the core";

// The engine's waits, short enough for tests but with room on a loaded machine.
inline Timings test_timings() {
  Timings t;
  t.port_wait_rounds = 100;
  t.port_wait_pause = 5ms;
  t.listen_rounds = 400;
  t.listen_pause = 10ms;
  // A latency round's probe core: a sanitizer build's takes seconds to come up under load.
  t.probe_core_ready_pause = 10ms;
  t.probe_core_ready_rounds = static_cast<int>(scaled(30s) / t.probe_core_ready_pause);
  t.probe_timeout = 5s;
  t.probe_retry_timeout = 5s;
  t.tunnel_probe_timeout = 5s;
  t.helper_read_timeout = 5s;
  // The timers tick many times within a test.
  t.update_first_check = 10ms;
  t.update_check_period = 10ms;
  t.subscription_timer_period = 10ms;
  t.interrupted_update_retry = 10ms;
  // An add's round starts as its task ends, as the tests of the round after an add expect.
  t.round_after_add = 0ms;
  return t;
}

// One server of the test subscription.
struct TestServer {
  std::string id;
  std::string country = "DE";
  bool lte = false;
  bool dead = false;  // its VPN server refuses every CONNECT
};

class EngineTest : public SpineTest {
 protected:
  EngineTest() {
    site_.routes().Get("/generate_204", [this](const httplib::Request&, httplib::Response& res) {
      std::function<void()> hook;
      {
        std::lock_guard lock(probe_hook_mutex_);
        hook = probe_hook_;
      }
      if (hook) hook();
      res.status = 204;
    });
    site_.routes().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kSiteText, "text/plain");
    });
    site_.start();
    ca_file_ = ca_.write_pem(dir_ / "ca.pem").string();
    const std::string no_geo = "https://geo.localhost:" + std::to_string(unused_loopback_port());
    const std::string site = "127.0.0.1:" + std::to_string(site_.port());
    write_file(dir_ / "services.json",
               Json{{"probe_endpoints",
                     {"https://probe.localhost:" + std::to_string(site_.port()),
                      "https://probe.localhost:" + std::to_string(site_.port())}},
                    // The exit-address lookup of a connection that is on finds nothing there,
                    // and never asks a public service; nor does the health check.
                    {"geo_primary", no_geo},
                    {"geo_fallback", no_geo},
                    {"reachability_targets", {site, site, site}},
                    {"ca_file", ca_file_}}
                   .dump());
    // The user's own proxy settings on two services.
    mac_.set_services(nlohmann::ordered_json::array(
        {active_service("Wi-Fi", user_proxies()),
         active_service("Ethernet",
                        {{"web", {{"enabled", false}, {"server", "proxy.lan"}, {"port", 3128}}},
                         {"secure", {{"enabled", true}, {"server", "proxy.lan"}, {"port", 3129}}},
                         {"discovery", true}})}));
    use_system_root(SystemRoot::built_in());
    // Configured ports of this test alone: tests run side by side.
    const auto ports = reserve_free_ports(2);
    auto in = inner();
    in->settings.socks_port = ports.at(0);
    in->settings.http_port = ports.at(1);
  }

  ~EngineTest() override {
    // The connection ends with the test: no core outlives it.
    stop_connection(app());
    if (HasFailure()) {
      for (const std::string& line : log_messages()) std::cerr << line << '\n';
    }
  }

  // A fresh state whose macOS programs are those under `root` and whose helper is the one
  // `helper` names; the settings stay.
  void use_system_root(SystemRoot root, HelperClientConfig helper = {}) {
    std::optional<Settings> kept;
    if (state_) kept = copy_settings(inner()->settings);
    state_ = std::make_unique<AppState>(
        AppStateParts{
            .data_dir = dir_.path(),
            .device = DeviceInfo{"0123456789abcdef0123456789abcdef", "14.5", "Test Mac"},
            .xray_dir = kXrayDir,
            .version = "0.2.13-macos.1",
            .log = log_,
            .failover_tx = std::make_shared<FailureQueue>(runtime_.executor()),
            .presence_tx = std::make_shared<PresenceChannel>(runtime_.executor(), PresenceValue{}),
            .system_root = std::move(root),
            .subscription_key = SubscriptionKeyItem{&keychain_, subscription_key_query()},
            .timings = timings_,
            .helper = std::move(helper),
        },
        InnerState{});
    if (kept) inner()->settings = std::move(*kept);
  }

  // A fresh state with these waits; the settings stay, the subscription does not.
  void use_timings(const Timings& timings) {
    timings_ = timings;
    use_system_root(state_->system_root);
  }

  static nlohmann::ordered_json user_proxies() {
    return {{"web", {{"enabled", true}, {"server", "proxy.corp"}, {"port", 8080}}},
            {"secure", {{"enabled", false}, {"server", "proxy.corp"}, {"port", 8443}}},
            {"autoproxy", {{"url", "http://wpad/proxy.pac"}, {"enabled", false}}},
            {"bypass", {"*.corp", "intranet"}}};
  }

  // A subscription of these servers, each with a VPN server of its own.
  void subscribe(const std::vector<TestServer>& servers) {
    Subscription sub;
    sub.url = "https://sub.test/api/sub/x";
    for (const TestServer& t : servers) {
      auto vpn = std::make_unique<TestSocks5Server>();
      if (t.dead) vpn->fail_connects_with(5);
      Server s;
      s.id = t.id;
      s.remark = "Server " + t.id;
      s.name = t.id;
      s.country = t.country;
      s.lte = t.lte;
      s.protocol = "SOCKS";
      s.outbound = {
          {"protocol", "socks"},
          {"settings", {{"servers", {{{"address", "127.0.0.1"}, {"port", vpn->port()}}}}}}};
      sub.servers.push_back(std::move(s));
      vpns_[t.id] = std::move(vpn);
    }
    inner()->subscription = std::move(sub);
  }

  std::optional<std::string> connect(std::optional<std::string> server_id,
                                     std::optional<std::string> group = std::nullopt,
                                     std::vector<std::string> excluded = {},
                                     bool from_failover_task = false) {
    return run_on(runtime_,
                  connect_with_failover(app(), std::move(server_id), std::move(group),
                                        std::move(excluded), from_failover_task),
                  60s);
  }

  ConnectionState conn() { return inner()->conn; }

  // A connection in mode "tun" whose lease is held (the helper end is this test's).
  void hold_tunnel() {
    int fds[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    helper_end_ = UniqueFd(fds[1]);
    auto in = inner();
    in->settings.mode = "tun";
    in->conn.status = ConnStatus::on;
    in->conn.server_id = "S1";
    in->tun_session = TunSession{HelperConnection(UniqueFd(fds[0])), {}};
  }
  std::optional<CorePorts> core_ports() {
    auto in = inner();
    if (!in->core) return std::nullopt;
    return in->core->ports;
  }

  // The cores the stand-in recorded, by process id.
  std::vector<pid_t> cores() const {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(mac_.state_dir() / "xray" / "runs", ec)) {
      out.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
    return out;
  }
  // Every core started so far is gone and reaped (not even a zombie is left).
  bool cores_gone() const {
    return std::ranges::all_of(cores(), [](pid_t pid) { return ::kill(pid, 0) != 0; });
  }
  void expect_no_core_left() const {
    for (const pid_t pid : cores()) {
      errno = 0;
      EXPECT_EQ(::kill(pid, 0), -1) << "core " << pid << " still there";
      EXPECT_EQ(errno, ESRCH) << "core " << pid;
    }
  }
  void xray_knob(std::string_view name, std::string_view text = "") const {
    write_file(mac_.state_dir() / "xray" / name, text);
  }

  // The application's own log lines since the last mark, without "[app] ".
  std::vector<std::string> app_lines() {
    const auto all = log_messages();
    std::vector<std::string> out;
    for (std::size_t i = std::min(log_mark_, all.size()); i < all.size(); ++i) {
      if (all[i].starts_with("[app] ")) out.push_back(all[i].substr(6));
    }
    return out;
  }
  void mark_log() { log_mark_ = log_messages().size(); }
  bool logged(const std::string& message) {
    const auto lines = app_lines();
    return std::find(lines.begin(), lines.end(), message) != lines.end();
  }
  std::size_t count_logged(std::string_view prefix) {
    const auto lines = app_lines();
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }

  FetchResult fetch_site(std::uint16_t http_port) {
    return fetch_via(site_.url("/hello"), "http://127.0.0.1:" + std::to_string(http_port),
                     ca_file_);
  }

  // "settings.json" as stored.
  Json settings_file() { return Json::parse(slurp(dir_ / "settings.json")); }

  // The published statuses, in order.
  std::vector<std::string> published_statuses() {
    std::vector<std::string> out;
    for (const auto& e : desktop_.emitted("state")) {
      out.push_back(e.payload["conn"]["status"].get<std::string>());
    }
    return out;
  }

  // Runs in every probe request before it is answered (a test holds the probes there).
  void on_probe(std::function<void()> hook) {
    std::lock_guard lock(probe_hook_mutex_);
    probe_hook_ = std::move(hook);
  }

  Timings timings_ = test_timings();
  UniqueFd helper_end_;  // the helper's end of a lease held by hold_tunnel
  std::mutex probe_hook_mutex_;
  std::function<void()> probe_hook_;
  TestCa ca_;
  TestHttpsServer site_{ca_, {"probe.localhost"}};
  std::string ca_file_;
  ScopedEnv services_env_{std::string(kOutsideServicesVariable), (dir_ / "services.json").string()};
  std::map<std::string, std::unique_ptr<TestSocks5Server>> vpns_;
  std::size_t log_mark_ = 0;
};

}  // namespace pavrin::testing
