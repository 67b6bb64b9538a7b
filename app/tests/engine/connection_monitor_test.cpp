// The tasks of a connection that is on, end to end: the "stats" event from the stand-in core's
// counters, the core killed from outside, the system proxy changed by another program, the
// health check with its failover or teardown, and the failover task's reports.

#include <signal.h>

#include "engine/connection_monitor.h"
#include "engine/failover_task.h"
#include "engine/proxy_check.h"
#include "engine_fixture.h"
#include "macos/network.h"

namespace pavrin {
namespace {

using namespace std::chrono_literals;
using testing::EngineTest;
using testing::eventually;
using testing::TestServer;

// The outer limit of every eventually() wait in this file: long enough that a loaded machine does
// not fail a test, while a condition that never holds still ends it.
constexpr auto kLimit = 30s;

// Short waits for the monitor and the health check; the probes keep room for a loaded machine.
Timings monitor_timings() {
  Timings t = testing::test_timings();
  t.monitor_tick = 50ms;
  t.proxy_check_ticks = 3;
  t.stats_timeout = 2s;
  t.health_period = 100ms;
  // The probe and retry timeouts stay at seconds while the period is 100 ms, so a probe that is
  // only slow under load is not taken for a dead server.
  t.health_probe_timeout = 3s;
  t.health_retry_timeout = 3s;
  t.reachability_timeout = 2s;
  return t;
}

// Adds a geolocation server to EngineTest and rewrites services.json so that the exit lookup and
// the reachability targets point at loopback servers this test controls.
class ConnectionMonitorTest : public EngineTest {
 protected:
  ConnectionMonitorTest() {
    geo_.routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"success":true,"ip":"203.0.113.7","country_code":"DE","city":"Berlin",)"
                      R"("latitude":52.5,"longitude":13.4})",
                      "application/json");
    });
    geo_.start();
    // services.json is rewritten after EngineTest's constructor wrote it; there the geo endpoints
    // pointed at an unused port, here they point at geo_.
    use_targets(true);
    // use_timings builds a fresh state; the settings survive that, which is why lang can be set
    // after it.
    use_timings(monitor_timings());
    auto in = inner();
    // The notice titles and texts compared below are the English ones.
    in->settings.lang = "en";
  }

  // The reachability targets: the probe site's port, or loopback ports where nothing listens.
  void use_targets(bool alive) {
    const std::string site = "127.0.0.1:" + std::to_string(site_.port());
    // A lambda, so each dead target asks for its own unused port at the moment it is written.
    const auto dead = [] { return "127.0.0.1:" + std::to_string(testing::unused_loopback_port()); };
    const std::string probe = "https://probe.localhost:" + std::to_string(site_.port());
    const std::string geo = "https://geo.localhost:" + std::to_string(geo_.port());
    // With `alive`, the one reachable target sits between two dead ones; without it, none of the
    // three listens, as a silent internet would look.
    testing::write_file(dir_ / "services.json",
                        Json{{"probe_endpoints", {probe, probe}},
                             {"geo_primary", geo},
                             {"geo_fallback", geo},
                             {"ca_file", ca_file_},
                             {"reachability_targets",
                              alive ? Json{dead(), site, dead()} : Json{dead(), dead(), dead()}}}
                            .dump());
  }

  // Tests that expect a failover or its notice call this before connect; the task reads the
  // reports from the state's failover queue.
  void start_failover_task() { runtime_.spawn(failover_task(app(), state_->failover_tx)); }

  // The server is compared only when one is given, so status_is(ConnStatus::error) accepts any
  // server_id.
  bool status_is(ConnStatus status, std::optional<std::string> server = std::nullopt) {
    const ConnectionState c = conn();
    return c.status == status && (!server || c.server_id == server);
  }

  // The lines since the mark that start with one of `prefixes`, in order.
  std::vector<std::string> lines_starting(const std::vector<std::string>& prefixes) {
    std::vector<std::string> out;
    for (const std::string& line : app_lines()) {
      for (const std::string& p : prefixes) {
        if (line.starts_with(p)) {
          out.push_back(line);
          // The break keeps a line that matches two prefixes from being added twice.
          break;
        }
      }
    }
    return out;
  }

  // Payloads in the order the desktop recorded them: front() is the first read, back() the latest.
  std::vector<Json> stats() {
    std::vector<Json> out;
    for (const auto& e : desktop_.emitted("stats")) out.push_back(e.payload);
    return out;
  }

  // Signed by the same ca_ whose PEM is ca_file_, the CA file services.json names.
  testing::TestHttpsServer geo_{ca_, {"geo.localhost"}};
};

TEST(StatsEvent, DeltasAndTotals) {
  struct Case {
    const char* name;
    std::optional<TrafficCounters> previous;
    TrafficCounters now;
    Json expected;
  };
  // Deltas are the growth over the previous read, totals are the current counters. Growth:
  // 150−100=50 up, 2600−2000=600 down. A counter that went down gives a delta of 0 (40 < 100 up),
  // never a wrapped value, while the other direction still counts (2100−2000=100).
  const Case cases[] = {
      {"the first read",
       std::nullopt,
       {100, 2000},
       {{"up", 0}, {"down", 0}, {"up_total", 100}, {"down_total", 2000}}},
      {"growth",
       TrafficCounters{100, 2000},
       {150, 2600},
       {{"up", 50}, {"down", 600}, {"up_total", 150}, {"down_total", 2600}}},
      {"counters that went down (a restarted core)",
       TrafficCounters{100, 2000},
       {40, 2100},
       {{"up", 0}, {"down", 100}, {"up_total", 40}, {"down_total", 2100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json event = stats_event(c.previous, c.now);
    EXPECT_EQ(event, c.expected);
    // The object's keys come out sorted, so a dump starts with "down" (then down_total, up,
    // up_total).
    EXPECT_EQ(event.dump().substr(0, 7), R"({"down")");  // sorted keys
  }
}

TEST(StatsEvent, CountersFromTheCoresDocument) {
  // Only stats.outbound.proxy counts; the "direct" outbound's uplink of 9 must never show up in
  // the result.
  const auto vars = [](Json proxy) {
    return Json{
        {"stats", {{"outbound", {{"proxy", std::move(proxy)}, {"direct", {{"uplink", 9}}}}}}}};
  };
  EXPECT_EQ(traffic_counters(vars({{"uplink", 12}, {"downlink", 34}})), (TrafficCounters{12, 34}));
  // A negative or fractional value is not taken: both fields read as 0.
  EXPECT_EQ(traffic_counters(vars({{"uplink", -1}, {"downlink", 3.5}})), (TrafficCounters{0, 0}));
  EXPECT_EQ(traffic_counters(vars({{"uplink", "7"}})), (TrafficCounters{0, 0}));
  // An outbound that is not an object, or no stats at all, gives the zero counters.
  EXPECT_EQ(traffic_counters(Json{{"stats", {{"outbound", Json::array()}}}}), (TrafficCounters{}));
  EXPECT_EQ(traffic_counters(Json::object()), (TrafficCounters{}));
}

TEST(ProxyCheckLog, ChangesOnceAndTheCheckLinesInTheirRhythm) {
  ProxyCheckLog log;
  std::vector<std::uint64_t> numbered;  // checks whose "proxy check #" line was written
  std::vector<std::string> changes;
  // Records one check per number from `from` to `to`; only the first check of a run may report the
  // change.
  const auto run = [&](std::uint64_t from, std::uint64_t to, const std::string& text,
                       bool changed_first, bool notice) {
    for (std::uint64_t n = from; n <= to; ++n) {
      for (const std::string& line : log.record(text, changed_first && n == from, notice)) {
        if (line.starts_with("proxy check #")) {
          numbered.push_back(n);
          EXPECT_EQ(line, "proxy check #" + std::to_string(n) + ": " + text);
        } else {
          changes.push_back(line);
        }
      }
    }
  };
  // Ours for 400 checks: the first and every 200th.
  run(1, 400, "ours (127.0.0.1:8080)", false, false);
  // An unchanged proxy writes its line at check 1 and then at every 200th.
  EXPECT_EQ(numbered, (std::vector<std::uint64_t>{1, 200, 400}));
  EXPECT_TRUE(changes.empty());
  // A foreign proxy from check 401 on: the change, then 20 lines, then every 20th.
  numbered.clear();
  // From check 401 the text differs: the change line comes once, then a numbered line for each of
  // the first 20 checks of the streak, then one at every 20th.
  run(401, 470, "unexpected proxy proxy.corp:8080; source unknown", true, true);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0],
            "system proxy changed: old=[ours (127.0.0.1:8080)], new=[unexpected proxy "
            "proxy.corp:8080; source unknown]; modifying process unknown");
  std::vector<std::uint64_t> expected;
  for (std::uint64_t n = 401; n <= 420; ++n) expected.push_back(n);
  expected.push_back(421);  // streak 20
  expected.push_back(441);  // streak 40
  expected.push_back(461);  // streak 60
  EXPECT_EQ(numbered, expected);
}

TEST_F(ConnectionMonitorTest, StatsFollowTheTrafficAndTheExitIsLookedUp) {
  // With an hour's period no health probe runs, so the counters below grow only by the test's own
  // fetch.
  Timings t = monitor_timings();
  t.health_period = 1h;  // no probe traffic besides the test's own
  use_timings(t);
  subscribe({{.id = "de1"}});
  ASSERT_EQ(connect("de1"), std::nullopt);
  // The exit comes from geo_ once the connection is on.
  ASSERT_TRUE(eventually([&] { return conn().exit.has_value(); }, kLimit, 10ms));
  EXPECT_EQ(conn().exit->ip, "203.0.113.7");
  // The state is published after it changed: the page hears of the exit a moment later.
  EXPECT_TRUE(eventually(
      [&] { return desktop_.emitted("state").back().payload["conn"]["exit"]["city"] == "Berlin"; },
      kLimit, 10ms));
  const std::uint16_t socks = core_ports()->socks;
  // Two events, so the first is the baseline read whose deltas are 0.
  ASSERT_TRUE(eventually([&] { return stats().size() >= 2; }, kLimit, 10ms));
  const Json first = stats().front();
  EXPECT_EQ(first["up"], 0);
  EXPECT_EQ(first["down"], 0);

  // A page through the core's SOCKS port.
  const auto fetched = testing::fetch_via(site_.url("/hello"),
                                          "socks5h://127.0.0.1:" + std::to_string(socks), ca_file_);
  ASSERT_EQ(fetched.code, CURLE_OK);
  EXPECT_EQ(fetched.body, testing::kSiteText);
  ASSERT_TRUE(eventually(
      [&] {
        const Json last = stats().back();
        // Down must grow by more than the page's text, since the bytes through the proxy also
        // carry the TLS handshake and headers.
        return last["up_total"].get<std::uint64_t>() > first["up_total"].get<std::uint64_t>() &&
               last["down_total"].get<std::uint64_t>() >
                   first["down_total"].get<std::uint64_t>() + std::strlen(testing::kSiteText);
      },
      kLimit, 10ms));

  // Every delta is the growth of its total; the totals are the core's own counters.
  const std::vector<Json> all = stats();
  // Each delta equals the difference of consecutive totals; this holds while the core's counters
  // only grow.
  for (std::size_t i = 1; i < all.size(); ++i) {
    for (const char* dir : {"up", "down"}) {
      const std::string total = std::string(dir) + "_total";
      EXPECT_EQ(all[i][dir].get<std::uint64_t>(),
                all[i][total].get<std::uint64_t>() - all[i - 1][total].get<std::uint64_t>())
          << i << " " << dir;
    }
  }
  // The core's metrics port, fetched directly with no proxy, gives the counters the engine reads.
  const std::string vars_url =
      "http://127.0.0.1:" + std::to_string(core_ports()->metrics) + "/debug/vars";
  // Waited for, since the latest stats event may trail the core's counters by a tick.
  EXPECT_TRUE(eventually(
      [&] {
        const auto vars = testing::fetch_via(vars_url, "", "");
        if (vars.code != CURLE_OK) return false;
        const TrafficCounters core = traffic_counters(Json::parse(vars.body));
        const Json last = stats().back();
        return last["up_total"] == core.uplink && last["down_total"] == core.downlink;
      },
      kLimit, 10ms));
}

TEST_F(ConnectionMonitorTest, ACoreKilledFromOutsideEndsTheConnection) {
  subscribe({{.id = "de1"}});
  ASSERT_EQ(connect("de1"), std::nullopt);
  // An object here shows the connect saved the user's proxy settings before setting its own.
  ASSERT_TRUE(settings_file()["proxy_backup"].is_object());
  mark_log();
  const pid_t pid = inner()->core->process.pid();
  // Counted before the kill, so the check at the end sees whether the crash added a notice.
  const std::size_t notices = desktop_.notices().size();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);

  ASSERT_TRUE(eventually([&] { return status_is(ConnStatus::error); }, kLimit, 5ms));
  const ConnectionState c = conn();
  EXPECT_EQ(c.error, "core_crashed");
  EXPECT_EQ(c.server_id, "de1");
  // Unlike the teardown after a failed health check, a crash keeps `since`.
  EXPECT_TRUE(c.since.has_value());  // kept, as the rest of the connection's details
  EXPECT_FALSE(c.blocked);
  EXPECT_TRUE(eventually([&] { return logged("the core stopped unexpectedly"); }, kLimit, 5ms));
  EXPECT_TRUE(eventually([&] { return published_statuses().back() == "error"; }, kLimit, 5ms));
  // The user's proxy settings are back and the backup is used up.
  EXPECT_TRUE(eventually([&] { return settings_file()["proxy_backup"].is_null(); }, kLimit, 5ms));
  EXPECT_FALSE(inner()->proxy_marked);
  EXPECT_EQ(desktop_.notices().size(), notices);  // no notice
  // Each core started is checked to be reaped, not just killed: kill(pid, 0) must fail with ESRCH.
  expect_no_core_left();
}

TEST_F(ConnectionMonitorTest, AnotherProgramChangingTheSystemProxyIsNoticed) {
  subscribe({{.id = "de1"}});
  ASSERT_EQ(connect("de1"), std::nullopt);
  const std::uint16_t http = core_ports()->http;
  const std::string ours = "ours (127.0.0.1:" + std::to_string(http) + ")";
  // The first check sees our own HTTP port, and no proxy info is published yet.
  ASSERT_TRUE(eventually([&] { return logged("proxy check #1: " + ours); }, kLimit, 5ms));
  EXPECT_FALSE(conn().proxy.has_value());

  // The networksetup stand-in, run as another program would.
  ASSERT_TRUE(run_networksetup(mac_.root(), {"-setwebproxy", "Wi-Fi", "proxy.other", "3128"}).ok());
  // Built by the same function the monitor uses, with our HTTP port, so the text matches what the
  // monitor reports.
  const std::string foreign = system_proxy_status(mac_.root(), http).text;
  ASSERT_TRUE(eventually([&] { return conn().proxy.has_value(); }, kLimit, 5ms));
  EXPECT_EQ(conn().proxy, (ProxyInfo{"foreign", foreign}));
  EXPECT_TRUE(eventually(
      [&] {
        const Json p = desktop_.emitted("state").back().payload["conn"]["proxy"];
        return p.is_object() && p["kind"] == "foreign";
      },
      kLimit, 5ms));
  // Three checks later the change is still logged once.
  const std::string changed = "system proxy changed: old=[" + ours + "], new=[unexpected proxy " +
                              foreign + "; source unknown]; modifying process unknown";
  // Waits for three more checks so that a change logged again on a later check would show in the
  // count.
  const std::size_t checks = count_logged("proxy check #");
  ASSERT_TRUE(eventually([&] { return count_logged("proxy check #") >= checks + 3; }, kLimit, 5ms));
  EXPECT_EQ(count_logged(changed), 1u);
}

TEST_F(ConnectionMonitorTest, AServerThatStopsAnsweringFailsOverWithinItsGroup) {
  // fr1 is of another country, so the failover may only pick de2.
  subscribe({{.id = "de1"}, {.id = "de2"}, {.id = "fr1", .country = "FR"}});
  start_failover_task();
  ASSERT_EQ(connect("de1"), std::nullopt);
  mark_log();
  // de1's VPN server refuses every CONNECT from now on, the way a dead server's does in the
  // fixture.
  vpns_["de1"]->fail_connects_with(5);

  ASSERT_TRUE(eventually([&] { return status_is(ConnStatus::on, "de2"); }, kLimit, 5ms));
  ASSERT_TRUE(eventually([&] { return !desktop_.notices().empty(); }, kLimit, 5ms));
  EXPECT_EQ(desktop_.notices().back(),
            (std::pair<std::string, std::string>{
                "Switched to another server",
                "de1 stopped responding. Pavrin is now connected to de2."}));
  // The order matters: the health check's finding, then the server stopped line, then the
  // failover's connect.
  EXPECT_EQ(lines_starting({"health check:", "Server de1 (SOCKS) stopped", "connecting to"}),
            (std::vector<std::string>{"health check: the server does not answer",
                                      "Server de1 (SOCKS) stopped responding",
                                      "connecting to Server de2 (SOCKS)"}));
  {
    auto in = inner();
    ASSERT_TRUE(in->ping_history.contains("de1"));
    // The failed probe is recorded in de1's ping history as an empty sample.
    EXPECT_EQ(in->ping_history.find("de1")->second.back(), std::nullopt);  // a failed sample
  }
}

TEST_F(ConnectionMonitorTest, WhenNoServerAnswersTheFailoverTaskSaysSo) {
  // de2 refuses from the start, so the failover has no server left that answers.
  subscribe({{.id = "de1"}, {.id = "de2", .dead = true}});
  start_failover_task();
  ASSERT_EQ(connect("de1"), std::nullopt);
  vpns_["de1"]->fail_connects_with(5);

  ASSERT_TRUE(eventually([&] { return !desktop_.notices().empty(); }, kLimit, 5ms));
  EXPECT_EQ(
      desktop_.notices().back(),
      (std::pair<std::string, std::string>{
          "Pavrin is disconnected", "Servers are not responding. Open Pavrin to connect again."}));
  EXPECT_TRUE(status_is(ConnStatus::error));
  EXPECT_EQ(conn().error, "server_unreachable");
  // Exactly one notice: the failover task reports the end, and no switch notice came before it.
  EXPECT_EQ(desktop_.notices().size(), 1u);
}

TEST_F(ConnectionMonitorTest, WithoutAutoFailoverTheHealthCheckEndsTheConnection) {
  subscribe({{.id = "de1"}, {.id = "de2"}});
  // Set before the connect and before the task starts, so the health check ends the connection
  // itself.
  inner()->settings.auto_failover = false;
  start_failover_task();
  ASSERT_EQ(connect("de1"), std::nullopt);
  mark_log();
  vpns_["de1"]->fail_connects_with(5);

  ASSERT_TRUE(eventually([&] { return status_is(ConnStatus::error); }, kLimit, 5ms));
  const ConnectionState c = conn();
  // The reachability targets answer, so the server, not the internet, is blamed; `since` and
  // server_down are cleared.
  EXPECT_EQ(c.error, "server_stopped");  // it dropped; it was reachable
  EXPECT_EQ(c.server_id, "de1");
  EXPECT_FALSE(c.since.has_value());
  EXPECT_FALSE(c.server_down);
  ASSERT_TRUE(eventually([&] { return !desktop_.notices().empty(); }, kLimit, 5ms));
  EXPECT_EQ(desktop_.notices().back(),
            (std::pair<std::string, std::string>{
                "Pavrin is disconnected",
                "The server stopped responding. Open Pavrin to connect again."}));
  EXPECT_TRUE(logged("Server de1 (SOCKS) stopped responding"));
  EXPECT_EQ(count_logged("connecting to"), 0u);  // no failover run
  EXPECT_TRUE(settings_file()["proxy_backup"].is_null());
  EXPECT_FALSE(inner()->core.has_value());
  expect_no_core_left();
}

TEST_F(ConnectionMonitorTest, ASilentInternetIsWaitedOutWithoutFailover) {
  // None of the reachability targets listens, so a silent tunnel is put down to the internet.
  use_targets(false);
  subscribe({{.id = "de1"}, {.id = "de2"}});
  start_failover_task();
  ASSERT_EQ(connect("de1"), std::nullopt);
  mark_log();
  vpns_["de1"]->fail_connects_with(5);

  const std::string waiting = "the tunnel is silent, but so is the internet — waiting";
  // Two waiting lines show the check keeps waiting rather than giving up after one round.
  ASSERT_TRUE(eventually([&] { return count_logged(waiting) >= 2; }, kLimit, 5ms));
  EXPECT_TRUE(status_is(ConnStatus::on, "de1"));
  EXPECT_TRUE(conn().server_down);
  // The finding is logged once however many rounds wait.
  EXPECT_EQ(count_logged("health check: the server does not answer"), 1u);  // said once

  // CONNECTs are accepted again; the next probe passes and server_down is cleared without a
  // reconnect.
  vpns_["de1"]->fail_connects_with(std::nullopt);
  ASSERT_TRUE(
      eventually([&] { return logged("health check: the server answers again"); }, kLimit, 5ms));
  EXPECT_FALSE(conn().server_down);
  EXPECT_TRUE(status_is(ConnStatus::on, "de1"));
  EXPECT_EQ(count_logged("Server de1 (SOCKS) stopped responding"), 0u);
  EXPECT_EQ(count_logged("connecting to"), 0u);
  EXPECT_TRUE(desktop_.notices().empty());
}

TEST_F(ConnectionMonitorTest, AReportOfAnOlderConnectionIsDropped) {
  Timings t = monitor_timings();
  t.health_period = 1h;  // only the reports below reach the failover task
  use_timings(t);
  subscribe({{.id = "de1"}, {.id = "de2"}});
  ASSERT_EQ(connect("de1"), std::nullopt);
  // Read before the second connect, so the report below names a connection that is no longer
  // current.
  const std::uint64_t old_generation = inner()->generation;
  ASSERT_EQ(connect("de1"), std::nullopt);  // the user reconnected meanwhile
  mark_log();

  state_->failover_tx->send(FailureReport{old_generation, "de1"});
  // Closing the queue lets the task end after this one report, so run_on returns instead of
  // waiting out kLimit.
  state_->failover_tx->close();
  // Run directly here rather than spawned, so everything after this line sees the report already
  // handled.
  testing::run_on(runtime_, failover_task(app(), state_->failover_tx), kLimit);  // ends: closed

  EXPECT_EQ(count_logged("connecting to"), 0u);
  EXPECT_TRUE(status_is(ConnStatus::on, "de1"));
  EXPECT_TRUE(desktop_.notices().empty());
}

}  // namespace
}  // namespace pavrin
