// The latency round end to end: the stand-in core as the probe core, SOCKS5 "VPN servers"
// on loopback and two loopback probe endpoints with a test CA.

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "commands/commands.h"
#include "engine/ping_round.h"
#include "net/outside_services.h"
#include "pavrin/testing/descriptor_limit.h"
#include "pavrin/testing/eventually.h"
#include "pavrin/testing/gate.h"
#include "spine_fixture.h"
#include "support/https_server.h"
#include "support/run_on.h"
#include "support/socks5_server.h"
#include "support/test_ca.h"

namespace pavrin {
namespace {

using namespace std::chrono_literals;
using testing::run_on;
using testing::TestSocks5Server;

const std::filesystem::path kXrayDir = PAVRIN_STANDIN_XRAY_DIR;

constexpr const char* kNoProbeTail =
    "; no successful VPN probe (not proof that the server is down)";

class PingRoundTest : public testing::SpineTest {
 protected:
  PingRoundTest() : probe_a_(ca_, {"probe-a.localhost"}), probe_b_(ca_, {"probe-b.localhost"}) {
    use_core_in(kXrayDir);
    probe_a_.routes().Get("/generate_204", [this](const httplib::Request&, httplib::Response& res) {
      if (a_held_) (void)a_gate_.wait_open();
      const int stall = a_stall_ms_.load();
      if (stall > 0) {
        const int now = ++a_in_flight_;
        int seen = a_most_in_flight_.load();
        while (now > seen && !a_most_in_flight_.compare_exchange_weak(seen, now)) {
        }
        probe_a_.stall(std::chrono::milliseconds(stall));
        --a_in_flight_;
      }
      res.status = a_status_.load();
    });
    probe_b_.routes().Get("/generate_204", [this](const httplib::Request&, httplib::Response& res) {
      res.status = b_status_.load();
    });
    probe_a_.start();
    probe_b_.start();
    const std::string ca_file = ca_.write_pem(dir_ / "ca.pem").string();
    testing::write_file(dir_ / "services.json",
                        Json{{"probe_endpoints",
                              {"https://probe-a.localhost:" + std::to_string(probe_a_.port()),
                               "https://probe-b.localhost:" + std::to_string(probe_b_.port())}},
                             {"ca_file", ca_file}}
                            .dump());
  }

  // The probe core is tried often, and waited for long enough for a sanitizer build's core to
  // come up on a loaded machine.
  static Timings round_timings() {
    Timings t;
    t.probe_core_ready_pause = 10ms;
    t.probe_core_ready_rounds = static_cast<int>(testing::scaled(30s) / t.probe_core_ready_pause);
    return t;
  }

  // A fresh state whose proxy core is the program "xray" in `xray_dir`; the macOS programs
  // are the stand-ins.
  void use_core_in(const std::filesystem::path& xray_dir,
                   const Timings& timings = round_timings()) {
    state_ = std::make_unique<AppState>(
        AppStateParts{
            .data_dir = dir_.path(),
            .device = DeviceInfo{"0123456789abcdef0123456789abcdef", "14.5", "Test Mac"},
            .xray_dir = xray_dir,
            .version = "0.2.13-macos.1",
            .log = log_,
            .failover_tx = std::make_shared<FailureQueue>(runtime_.executor()),
            .presence_tx = std::make_shared<PresenceChannel>(runtime_.executor(), PresenceValue{}),
            .system_root = SystemRoot::built_in(),
            .subscription_key = SubscriptionKeyItem{&keychain_, subscription_key_query()},
            .timings = timings,
            .helper = HelperClientConfig{},
        },
        InnerState{});
  }

  // A subscription with one server per port, each a SOCKS5 outbound to that "VPN server".
  void subscribe(const std::vector<std::uint16_t>& vpn_ports) {
    Subscription sub;
    sub.url = "https://sub.test/api/sub/x";
    for (std::size_t i = 0; i < vpn_ports.size(); ++i) {
      Server s;
      s.id = "srv" + std::to_string(i);
      s.outbound = {
          {"protocol", "socks"},
          {"settings", {{"servers", {{{"address", "127.0.0.1"}, {"port", vpn_ports[i]}}}}}}};
      sub.servers.push_back(std::move(s));
    }
    inner()->subscription = std::move(sub);
  }

  // A subscription of `count` servers that take the VPN servers at `vpn_ports` in turn, so
  // that a long list needs few descriptors here.
  void subscribe_through(std::size_t count, const std::vector<std::uint16_t>& vpn_ports) {
    std::vector<std::uint16_t> ports;
    for (std::size_t i = 0; i < count; ++i) ports.push_back(vpn_ports[i % vpn_ports.size()]);
    subscribe(ports);
  }

  // Every listed server has three samples, every one taken, and came in one "ping" event.
  void expect_every_server_measured(std::size_t count, std::size_t pings_before = 0) {
    const LatencyHistory h = history();
    EXPECT_EQ(h.size(), count);
    std::size_t missing = 0;
    for (const auto& [id, samples] : h) {
      if (samples.size() != 3 ||
          !std::ranges::all_of(samples, [](const LatencySample& s) { return s.has_value(); })) {
        ++missing;
      }
    }
    EXPECT_EQ(missing, 0u) << "servers without three samples";
    EXPECT_EQ(pings().size() - pings_before, count);
  }

  // The inbound ports of each probe core, from the documents the stand-in read.
  std::vector<std::vector<std::uint16_t>> probe_core_ports() {
    std::vector<std::vector<std::uint16_t>> out;
    for (const pid_t pid : probe_cores()) {
      const Json doc =
          Json::parse(testing::slurp(standin_ / "xray" / "runs" / std::to_string(pid) / "input"));
      std::vector<std::uint16_t> ports;
      for (const Json& in : doc["inbounds"]) ports.push_back(in["port"].get<std::uint16_t>());
      out.push_back(std::move(ports));
    }
    return out;
  }

  // `count` new VPN servers, and a subscription with one server through each.
  std::vector<std::unique_ptr<TestSocks5Server>> subscribe_to_new_vpn_servers(std::size_t count) {
    std::vector<std::unique_ptr<TestSocks5Server>> vpns;
    std::vector<std::uint16_t> ports;
    for (std::size_t i = 0; i < count; ++i) {
      vpns.push_back(std::make_unique<TestSocks5Server>());
      ports.push_back(vpns.back()->port());
    }
    subscribe(ports);
    return vpns;
  }

  void round() { run_on(runtime_, ping_round(app()), 60s); }

  LatencyHistory history() { return inner()->ping_history; }

  // The "ping" events' payloads, in order.
  std::vector<Json> pings() {
    std::vector<Json> out;
    for (const auto& e : desktop_.emitted("ping")) out.push_back(e.payload);
    return out;
  }
  // Whether a "ping" event came within a generous limit.
  bool first_ping() {
    return testing::eventually([&] { return !pings().empty(); }, 30s, 5ms);
  }
  std::vector<bool> pinging_published() {
    std::vector<bool> out;
    for (const auto& e : desktop_.emitted("state")) out.push_back(e.payload["pinging"].get<bool>());
    return out;
  }
  // The probe cores the stand-in recorded.
  std::vector<pid_t> probe_cores() {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(standin_ / "xray" / "runs", ec)) {
      out.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
    return out;
  }
  // One probe core was started, and it is gone and reaped (not even a zombie is left).
  void expect_one_probe_core_reaped() {
    const auto cores = probe_cores();
    ASSERT_EQ(cores.size(), 1u);
    EXPECT_EQ(::kill(cores[0], 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
  bool logged(const std::string& message) {
    const auto lines = log_messages();
    return std::find(lines.begin(), lines.end(), message) != lines.end();
  }

  // The descriptors this process has open now.
  static rlim_t descriptors_open() {
    rlim_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/dev/fd")) {
      ++count;
    }
    return count;
  }

  testing::TempDir standin_;
  testing::ScopedEnv standin_env_{"PAVRIN_STANDIN_STATE", standin_.path().string()};
  testing::ScopedEnv services_env_{std::string(kOutsideServicesVariable),
                                   (dir_ / "services.json").string()};
  testing::TestCa ca_;
  // With `a_held_`, the first endpoint's answers wait for the gate (before the server, which
  // its handler outlives).
  std::atomic<bool> a_held_{false};
  testing::Gate a_gate_;
  testing::TestHttpsServer probe_a_;
  testing::TestHttpsServer probe_b_;
  std::atomic<int> a_status_{204};
  std::atomic<int> b_status_{204};
  std::atomic<int> a_stall_ms_{0};
  std::atomic<int> a_in_flight_{0};
  std::atomic<int> a_most_in_flight_{0};
};

TEST_F(PingRoundTest, MeasuresEveryServerThroughItsOwnVpnServer) {
  TestSocks5Server vpn0;
  TestSocks5Server vpn1;
  TestSocks5Server vpn2;
  subscribe({vpn0.port(), vpn1.port(), vpn2.port()});
  round();

  const LatencyHistory h = history();
  ASSERT_EQ(h.size(), 3u);
  for (const auto& [id, samples] : h) {
    ASSERT_EQ(samples.size(), 3u) << id;
    for (const LatencySample& s : samples) EXPECT_TRUE(s.has_value()) << id;
  }
  // Warm-up and three measured requests per server, each server over its own path; the
  // connection is kept between them.
  EXPECT_EQ(probe_a_.requests().size(), 12u);
  EXPECT_TRUE(probe_b_.requests().empty());
  for (const TestSocks5Server* vpn : {&vpn0, &vpn1, &vpn2}) {
    const auto targets = vpn->targets();
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].host, "probe-a.localhost");
  }

  // One event per server with its median; `pinging` shown while the round ran.
  const auto events = pings();
  ASSERT_EQ(events.size(), 3u);
  const Json medians = ping_medians(h);
  for (const Json& e : events) {
    ASSERT_TRUE(e["ms"].is_number()) << e.dump();
    EXPECT_EQ(e["ms"], medians[e["id"].get<std::string>()]);
    EXPECT_EQ(e["unstable"], false) << e.dump();
  }
  // Each event names the server a plain connect takes at that point; the last one, the one
  // the round's final state names.
  EXPECT_EQ(events.back()["best"], desktop_.emitted("state").back().payload["best"]);
  EXPECT_EQ(pinging_published(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(inner()->pinging);

  // The probe core is gone and reaped.
  expect_one_probe_core_reaped();
  EXPECT_EQ(errno, ESRCH);

  // A second round adds to the history.
  round();
  EXPECT_EQ(history().at("srv0").size(), 6u);
}

TEST_F(PingRoundTest, DeadServerRecordsOneMissingSampleAndSaysSo) {
  TestSocks5Server vpn;
  // Nothing listens for srv1: the probe core confirms the CONNECT and then closes, so the
  // probe fails in its TLS handshake.
  subscribe({vpn.port(), testing::unused_loopback_port()});
  round();

  const LatencyHistory h = history();
  EXPECT_EQ(h.at("srv1"), (std::deque<LatencySample>{std::nullopt}));
  EXPECT_EQ(h.at("srv0").size(), 3u);
  EXPECT_TRUE(logged("[app] latency check srv1: SOCKS/transport connection failed" +
                     std::string(kNoProbeTail)))
      << ::testing::PrintToString(log_messages());
  const auto events = pings();
  ASSERT_EQ(events.size(), 2u);
  const auto dead =
      std::find_if(events.begin(), events.end(), [](const Json& e) { return e["id"] == "srv1"; });
  ASSERT_NE(dead, events.end());
  EXPECT_TRUE((*dead)["ms"].is_null());
}

TEST_F(PingRoundTest, WarmUpFallsBackToTheSecondEndpoint) {
  TestSocks5Server vpn;
  subscribe({vpn.port()});
  a_status_ = 200;  // answers, but not with 204
  round();

  EXPECT_EQ(history().at("srv0").size(), 3u);
  EXPECT_EQ(probe_a_.requests().size(), 1u);
  EXPECT_EQ(probe_b_.requests().size(), 4u);
  EXPECT_TRUE(pings().at(0)["ms"].is_number());
}

TEST_F(PingRoundTest, BothWarmUpsFailingLogTheSecondFailure) {
  TestSocks5Server vpn;
  subscribe({vpn.port()});
  a_status_ = 500;
  b_status_ = 503;
  round();
  EXPECT_EQ(history().at("srv0"), (std::deque<LatencySample>{std::nullopt}));
  EXPECT_TRUE(logged("[app] latency check srv0: probe HTTP status 503" + std::string(kNoProbeTail)))
      << ::testing::PrintToString(log_messages());
  EXPECT_TRUE(pings().at(0)["ms"].is_null());
}

TEST_F(PingRoundTest, AtMostFourServersAtOnceInOrder) {
  const auto vpns = subscribe_to_new_vpn_servers(10);
  // The first requests wait at the gate, so four servers are measured at once however slow
  // the machine; the later ones take a while, so that the servers overlap.
  a_held_ = true;
  a_stall_ms_ = 40;
  std::jthread round_thread;
  testing::GateOpener release(a_gate_);  // opened before the thread is joined
  round_thread = std::jthread([this] { round(); });
  ASSERT_TRUE(a_gate_.wait_for_waiters(4)) << "four servers' first requests held at once";
  // Only a round that does not wait for a free place sends a fifth while four are held; the
  // count of requests in flight below catches it too when this short look misses it.
  EXPECT_FALSE(a_gate_.wait_for_waiters(5, 200ms)) << "a fifth server while four are held";
  a_gate_.open();
  round_thread.join();

  EXPECT_LE(a_most_in_flight_.load(), 4);
  EXPECT_EQ(pings().size(), 10u);
  // Each of the first four started before any later one.
  auto first_connect = [&](int i) { return vpns[i]->targets().at(0).at; };
  for (int early = 0; early < 4; ++early) {
    for (int late = 4; late < 10; ++late) {
      EXPECT_LT(first_connect(early), first_connect(late)) << early << " " << late;
    }
  }
  // The fifth waited for one of the first four to finish: it started after the "ping" event
  // of at least one of them.
  const auto events = desktop_.emitted("ping");
  const bool after_one = std::ranges::any_of(events, [&](const testing::Emitted& e) {
    const std::string id = e.payload["id"].get<std::string>();
    const bool early = id == "srv0" || id == "srv1" || id == "srv2" || id == "srv3";
    return early && e.at < first_connect(4);
  });
  EXPECT_TRUE(after_one);
}

TEST_F(PingRoundTest, MediansFollowTheAddedDelay) {
  const std::chrono::milliseconds delays[] = {0ms, 20ms, 50ms, 120ms};
  const auto vpns = subscribe_to_new_vpn_servers(std::size(delays));
  for (std::size_t i = 0; i < std::size(delays); ++i) vpns[i]->set_answer_delay(delays[i]);

  // Each server's median is at least its added delay, and the medians follow the delays'
  // order (each server measured through its own VPN server). A busy machine can hold up single
  // requests by more than the gaps, so a few rounds, each on a fresh history, are allowed to
  // get the order once; a median below its own added delay is wrong in any. How close the
  // medians come to the delays is ping_round_bench's figure.
  constexpr int kRounds = 8;
  std::vector<std::string> readings;
  bool in_order = false;
  for (int r = 0; r < kRounds && !in_order; ++r) {
    inner()->ping_history.clear();
    round();
    const Json medians = ping_medians(history());
    readings.push_back(medians.dump());
    in_order = true;
    std::int64_t previous = -1;
    for (std::size_t i = 0; i < std::size(delays); ++i) {
      const Json& m = medians["srv" + std::to_string(i)];
      ASSERT_TRUE(m.is_number()) << medians.dump();
      EXPECT_GE(m.get<std::int64_t>(), delays[i].count()) << medians.dump();
      in_order = in_order && m.get<std::int64_t>() > previous;
      previous = m.get<std::int64_t>();
    }
  }
  EXPECT_TRUE(in_order) << ::testing::PrintToString(readings);
}

TEST_F(PingRoundTest, SecondRoundWhileOneRunsEndsAtOnce) {
  TestSocks5Server vpn;
  subscribe({vpn.port()});
  inner()->pinging = true;
  round();
  EXPECT_TRUE(history().empty());
  EXPECT_TRUE(desktop_.emitted("state").empty());
  EXPECT_TRUE(pings().empty());
  EXPECT_TRUE(probe_cores().empty());
  EXPECT_TRUE(vpn.targets().empty());
  EXPECT_TRUE(inner()->pinging);  // still the other round's
}

TEST_F(PingRoundTest, NothingToProbe) {
  // No subscription: nothing at all.
  round();
  EXPECT_TRUE(desktop_.emitted("state").empty());
  // No servers: `pinging` goes up and down, no core.
  subscribe({});
  round();
  EXPECT_EQ(pinging_published(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(probe_cores().empty());
  EXPECT_TRUE(pings().empty());
}

TEST_F(PingRoundTest, ProbeCoreThatCannotStartProbesNothing) {
  use_core_in(dir_ / "no-core-here");
  TestSocks5Server vpn;
  subscribe({vpn.port()});
  round();
  EXPECT_TRUE(history().empty());
  EXPECT_TRUE(pings().empty());
  EXPECT_EQ(pinging_published(), (std::vector<bool>{true, false}));
}

TEST_F(PingRoundTest, ProbeCoreThatNeverListensStillGetsItsServersProbed) {
  // Long enough for the core to start (and be recorded), short enough to wait out.
  Timings timings;
  timings.probe_core_ready_pause = 20ms;
  timings.probe_core_ready_rounds =
      static_cast<int>(testing::scaled(3s) / timings.probe_core_ready_pause);
  use_core_in(kXrayDir, timings);
  TestSocks5Server vpn0;
  TestSocks5Server vpn1;
  subscribe({vpn0.port(), vpn1.port()});
  testing::write_file(standin_ / "xray" / "never-listen", "");
  const auto start = std::chrono::steady_clock::now();
  round();
  // Every try made, then every request fails.
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            timings.probe_core_ready_rounds * timings.probe_core_ready_pause);
  EXPECT_EQ(history().at("srv0"), (std::deque<LatencySample>{std::nullopt}));
  EXPECT_EQ(history().at("srv1"), (std::deque<LatencySample>{std::nullopt}));
  EXPECT_EQ(pings().size(), 2u);
  EXPECT_TRUE(logged("[app] latency check srv1: SOCKS/transport connection failed" +
                     std::string(kNoProbeTail)));
  expect_one_probe_core_reaped();
}

// Another program takes a port chosen for the probe core just before the core binds it.
TEST_F(PingRoundTest, ATakenPortStartsTheProbeCoreAgainAndEveryServerIsMeasured) {
  const auto vpns = subscribe_to_new_vpn_servers(3);
  testing::write_file(standin_ / "xray" / "port-taken", "2");
  round();
  ASSERT_EQ(history().size(), 3u);
  for (const auto& [id, samples] : history()) {
    EXPECT_EQ(samples.size(), 3u) << id;
    EXPECT_TRUE(std::ranges::all_of(samples, [](const LatencySample& s) { return s.has_value(); }))
        << id;
  }
  EXPECT_EQ(pings().size(), 3u);
  EXPECT_EQ(probe_cores().size(), 3u);
  for (const pid_t pid : probe_cores()) EXPECT_EQ(::kill(pid, 0), -1) << "core " << pid;
}

// Under a macOS application's descriptor limit, and a desktop Linux one, a long list is
// measured in batches that fit: every server, each batch's core on ports of its own that
// another program asking for any free port is never handed. With too few descriptors for
// even a small batch the round says so once.
TEST_F(PingRoundTest, EveryServerIsMeasuredInBatchesThatFitTheDescriptorLimit) {
  std::size_t ephemeral_start = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_start;
  struct Case {
    const char* name;
    std::size_t servers;
    rlim_t soft_limit;  // 0: a few descriptors above those open now
  };
  const Case cases[] = {
      {"300 servers at 256", 300, 256},
      {"2,000 servers at 1,024", 2000, 1024},
      {"too few descriptors", 10, 0},
  };
  std::vector<std::unique_ptr<TestSocks5Server>> vpns;
  std::vector<std::uint16_t> vpn_ports;
  for (int i = 0; i < 4; ++i) {
    vpns.push_back(std::make_unique<TestSocks5Server>());
    vpn_ports.push_back(vpns.back()->port());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(standin_ / "xray" / "runs");
    inner()->ping_history.clear();
    const std::size_t pings_before = pings().size();
    subscribe_through(c.servers, vpn_ports);
    const std::string marker = std::string("case: ") + c.name;
    log_message(*log_, marker);
    {
      const rlim_t limit = c.soft_limit != 0 ? c.soft_limit : descriptors_open() + 16;
      const testing::DescriptorLimit lowered(limit);
      ASSERT_TRUE(lowered.set());
      run_on(runtime_, ping_round(app()), 600s);
    }
    const auto lines = log_messages();
    const auto from = std::find(lines.begin(), lines.end(), "[app] " + marker);
    ASSERT_NE(from, lines.end());
    const std::vector<std::string> round_lines(from + 1, lines.end());
    if (c.soft_limit == 0) {
      EXPECT_TRUE(history().empty());
      EXPECT_EQ(std::ranges::count_if(round_lines,
                                      [](const std::string& l) {
                                        return l.starts_with(
                                            "[app] latency check: too few descriptors left");
                                      }),
                1)
          << ::testing::PrintToString(round_lines);
      continue;
    }
    expect_every_server_measured(c.servers, pings_before);
    EXPECT_TRUE(std::ranges::none_of(round_lines, [](const std::string& l) {
      return l.starts_with("[app] latency check");
    })) << ::testing::PrintToString(round_lines);
    const auto cores = probe_core_ports();
    EXPECT_GT(cores.size(), 1u) << "one core held ports for the whole list";
    std::size_t outside = 0;  // ports of the system's or in the ephemeral range
    for (const auto& ports : cores) {
      EXPECT_LT(ports.size(), c.soft_limit);
      outside += static_cast<std::size_t>(std::ranges::count_if(
          ports, [&](std::uint16_t p) { return p < 1024 || p >= ephemeral_start; }));
    }
    EXPECT_EQ(outside, 0u) << "probe ports below 1024 or in the ephemeral range";
    for (const pid_t pid : probe_cores()) EXPECT_EQ(::kill(pid, 0), -1) << "core " << pid;
  }
}

// The probe core is killed, or stops (still there, answering nothing), in the middle of a
// round: its end or its run of failed servers gives it away, a new one measures the servers
// left and the ones it failed, and one line says what happened. A stopped core is killed; only
// the requests' own limit, short here, bounds how long noticing it takes.
TEST_F(PingRoundTest, AProbeCoreThatEndsOrStopsAnsweringIsStartedAgainForTheServersLeft) {
  struct Case {
    const char* name;
    int signal;
    std::size_t servers;
    const char* line;
  };
  // The short list first: it is held at the probe endpoint while its core is stopped, so that
  // it is surely in its middle then (the gate stays open after).
  const Case cases[] = {
      {"stopped", SIGSTOP, 40,
       "[app] latency check: the probe core stopped answering (8 servers failed in a row; its "
       "last line: "},
      {"killed", SIGKILL, 1000,
       "[app] latency check: the probe core ended during the round (it ended on signal 9; its "
       "last line: "},
  };
  Timings timings = round_timings();
  // Long enough for every request of a working core, however loaded the machine.
  timings.latency_request_limit = testing::scaled(2s);
  use_core_in(kXrayDir, timings);
  std::vector<std::unique_ptr<TestSocks5Server>> vpns;
  std::vector<std::uint16_t> vpn_ports;
  for (int i = 0; i < 4; ++i) {
    vpns.push_back(std::make_unique<TestSocks5Server>());
    vpn_ports.push_back(vpns.back()->port());
  }
  testing::GateOpener release(a_gate_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(standin_ / "xray" / "runs");
    inner()->ping_history.clear();
    const std::size_t pings_before = pings().size();
    const std::size_t lines_before = log_messages().size();
    subscribe_through(c.servers, vpn_ports);
    auto done = asio::co_spawn(runtime_.executor(), ping_round(app()), asio::use_future);
    ASSERT_TRUE(testing::eventually([&] { return pings().size() - pings_before >= c.servers / 10; },
                                    120s, 5ms))
        << "a tenth of the servers measured";
    a_held_ = true;
    ASSERT_TRUE(a_gate_.wait_for_waiters()) << "a request at the probe endpoint";
    const auto cores = probe_cores();
    ASSERT_EQ(cores.size(), 1u) << "the first batch's core";
    ASSERT_EQ(::kill(cores[0], c.signal), 0);
    a_gate_.open();
    ASSERT_EQ(done.wait_for(testing::scaled(600s)), std::future_status::ready) << "the round's end";
    done.get();

    expect_every_server_measured(c.servers, pings_before);
    const auto all = log_messages();
    const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(lines_before),
                                         all.end());
    EXPECT_EQ(
        std::ranges::count_if(lines, [&](const std::string& l) { return l.starts_with(c.line); }),
        1)
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(std::ranges::none_of(lines, [](const std::string& l) {
      return l.starts_with("[app] latency check srv");
    })) << ::testing::PrintToString(lines);
    EXPECT_GT(probe_cores().size(), 1u) << "a core started again";
    for (const pid_t pid : probe_cores()) {
      EXPECT_EQ(::kill(pid, 0), -1) << "core " << pid;
      EXPECT_EQ(errno, ESRCH) << "core " << pid << " gone and reaped";
    }
  }
}

// A probe core that never comes up: no samples, no events, one line.
TEST_F(PingRoundTest, AProbeCoreThatNeverComesUpRecordsNothingAndSaysSoOnce) {
  struct Case {
    const char* knob;
    const char* text;
    std::string line;
  };
  const Case cases[] = {
      {"port-taken", "5",
       "[app] latency check: the probe core did not come up (a port chosen for it was taken, 3 "
       "times); no server measured"},
      {"exit-at-once", "",
       "[app] latency check: the probe core did not come up (it exited); no server measured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.knob);
    const auto vpns = subscribe_to_new_vpn_servers(3);
    inner()->ping_history.clear();
    const std::size_t events = pings().size();
    testing::write_file(standin_ / "xray" / c.knob, c.text);
    round();
    std::filesystem::remove(standin_ / "xray" / c.knob);
    EXPECT_TRUE(history().empty());
    EXPECT_EQ(pings().size(), events);
    const auto lines = log_messages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(
        std::ranges::count_if(
            lines, [](const std::string& l) { return l.starts_with("[app] latency check srv"); }),
        0);
    for (const auto& vpn : vpns) EXPECT_TRUE(vpn->targets().empty());
  }
}

// Servers without an answer are logged one by one only up to a count, then summed up, so a
// long list cannot push the start of the log out.
TEST_F(PingRoundTest, UnansweredServersLogAFewLinesAndOneSum) {
  const auto vpns = subscribe_to_new_vpn_servers(25);
  for (const auto& vpn : vpns) vpn->fail_connects_with(5);
  log_message(*log_, "before the round");
  round();
  EXPECT_EQ(history().size(), 25u);
  const auto lines = log_messages();
  EXPECT_EQ(
      std::ranges::count_if(
          lines, [](const std::string& l) { return l.starts_with("[app] latency check srv"); }),
      20);
  EXPECT_TRUE(logged("[app] latency check: 5 more servers without a successful VPN probe"));
  EXPECT_TRUE(logged("[app] before the round"));
}

TEST_F(PingRoundTest, PingServersCommandAnswersNullWhenTheRoundEnds) {
  TestSocks5Server vpn;
  subscribe({vpn.port()});
  a_held_ = true;
  testing::GateOpener release(a_gate_);
  testing::ReplyProbe first;
  testing::ReplyProbe second;
  shell::CommandCall c1{"main", "ping_servers", Json::object(), first.reply()};
  shell::CommandCall c2{"main", "ping_servers", Json::object(), second.reply()};
  ASSERT_TRUE(dispatch_command(app(), c1));
  // The second call finds the first round running (held at its first request): it answers
  // at once.
  ASSERT_TRUE(a_gate_.wait_for_waiters()) << "the first round's first request";
  ASSERT_TRUE(inner()->pinging);
  ASSERT_TRUE(dispatch_command(app(), c2));
  EXPECT_EQ(second.value(), nullptr);
  a_gate_.open();
  EXPECT_EQ(first.value(), nullptr);
  EXPECT_EQ(history().at("srv0").size(), 3u);
  EXPECT_EQ(probe_cores().size(), 1u);
}

TEST_F(PingRoundTest, RoundDroppedAtExitStopsAfterTheRequestsInFlight) {
  const auto vpns = subscribe_to_new_vpn_servers(20);
  // Five turns of four servers, four requests each: the whole round takes at least 5 s.
  a_stall_ms_ = 250;
  auto runtime = std::make_unique<Runtime>(2, 2);
  runtime->spawn(ping_round(App(desktop_, *runtime, *state_)));
  ASSERT_TRUE(first_ping()) << "a first \"ping\" event";

  // The servers not yet begun are never asked: the round does not run to its end.
  runtime.reset();
  EXPECT_LT(pings().size(), 20u);
  EXPECT_FALSE(inner()->pinging);
  expect_one_probe_core_reaped();
}

// The program's teardown order: the runtime is shut down once the event loop has ended, then
// the shell (which owns the state) goes, and the runtime last.
TEST_F(PingRoundTest, QuitDuringARoundUnwindsItBeforeTheStateGoes) {
  const auto vpns = subscribe_to_new_vpn_servers(20);
  a_stall_ms_ = 100;
  auto runtime = std::make_unique<Runtime>(2, 2);
  runtime->spawn(ping_round(App(desktop_, *runtime, *state_)));
  ASSERT_TRUE(first_ping()) << "a first \"ping\" event";

  runtime->shutdown();
  EXPECT_EQ(runtime->live_tasks(), 0u);
  EXPECT_FALSE(inner()->pinging);
  expect_one_probe_core_reaped();
  state_.reset();
  runtime.reset();
}

// Quit while the round's requests hang: the exit's shutdown, bound by its deadline, unwinds
// the round in time and the probe core goes with it; past the deadline the program would end
// at once and leave the core running.
TEST_F(PingRoundTest, QuitWhileRequestsHangStopsTheProbeCoreByTheExitDeadline) {
  const auto vpns = subscribe_to_new_vpn_servers(8);
  a_held_ = true;
  testing::GateOpener release(a_gate_);
  auto runtime = std::make_unique<Runtime>(2, 2);
  runtime->spawn(ping_round(App(desktop_, *runtime, *state_)));
  ASSERT_TRUE(a_gate_.wait_for_waiters(4)) << "four requests held";

  // Below the requests' own limit, which would end them anyway.
  const auto limit = std::min<std::chrono::milliseconds>(
      testing::scaled(3s), state_->timings.latency_request_limit - 2s);
  const bool ended = runtime->shutdown(std::chrono::steady_clock::now() + limit);
  EXPECT_TRUE(ended) << "the round unwound by the deadline";
  if (!ended) {
    // What is left behind still runs: it ends once the requests are let go.
    a_gate_.open();
    EXPECT_TRUE(testing::eventually(
        [&] { return !probe_cores().empty() && ::kill(probe_cores()[0], 0) != 0; }, 60s, 10ms));
    (void)runtime.release();
    (void)state_.release();
    return;
  }
  expect_one_probe_core_reaped();
  EXPECT_FALSE(inner()->pinging);
  EXPECT_TRUE(history().empty()) << "no failure recorded for requests the exit cut";
}

TEST_F(PingRoundTest, BrokenServicesFileProbesNothing) {
  TestSocks5Server vpn;
  subscribe({vpn.port()});
  testing::write_file(dir_ / "services.json", "{");
  round();
  EXPECT_TRUE(history().empty());
  EXPECT_TRUE(probe_cores().empty());
  EXPECT_EQ(pinging_published(), (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace pavrin
