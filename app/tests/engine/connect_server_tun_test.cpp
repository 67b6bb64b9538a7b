// Mode "tun" end to end: the engine runs as an unprivileged test user (a child process, as the
// desktop application would be) against the real `pavrin-helper daemon` running as root, or
// against a scripted helper socket that shows the exact bytes sent.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "engine/connect_server.h"
#include "engine_fixture.h"
#include "helper_test_support.h"
#include "pavrin/app_routes.h"
#include "pavrin/fd_io.h"
#include "pavrin/testing/eventually.h"
#include "support/fake_helper.h"
#include "tun_user_fixture.h"

namespace pavrin {
namespace {

using namespace std::chrono_literals;
using helper::testing::kTestGid;
using helper::testing::kTestUid;
using helper::testing::TestDaemon;
using testing::ChildEngine;
using testing::FakeHelper;
using testing::TunScenarios;

// A helper socket (served as root) that answers a "start" only once released, and records
// every line and when the start's connection was closed. Files in `signals` carry the hold
// across processes: "reached" appears when a start waits, removing "hold" releases it.
class HeldHelper {
 public:
  HeldHelper(const std::string& path, std::filesystem::path signals)
      : path_(path), signals_(std::move(signals)) {
    testing::write_file(signals_ / "hold", "");
    (void)::chown((signals_ / "hold").c_str(), kTestUid, kTestGid);
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(listener_.get(), 8) != 0) {
      throw std::runtime_error("cannot listen on " + path);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~HeldHelper() {
    std::filesystem::remove(signals_ / "hold");
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    for (auto& t : leases_) t.join();
    ::unlink(path_.c_str());
  }
  [[nodiscard]] std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  void serve() {
    while (!stopping_) {
      UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) return;
      std::string line;
      char ch = 0;
      while (::read(c.get(), &ch, 1) == 1 && ch != '\n') line += ch;
      record(line);
      if (line.find("\"start\"") != std::string::npos) {
        testing::write_file(signals_ / "reached", "");
        while (std::filesystem::exists(signals_ / "hold")) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        (void)write_all(c.get(), "{\"ok\":true}\n");
        // The lease lasts until the client closes its end; other connections go on meanwhile.
        leases_.emplace_back([this, lease = std::move(c)] {
          pollfd p{lease.get(), POLLIN, 0};
          (void)::poll(&p, 1, 20000);
          char end = 0;
          record(::read(lease.get(), &end, 1) == 0 ? "start connection closed"
                                                   : "start connection open");
        });
      } else {
        (void)write_all(c.get(), "{\"ok\":true}\n");
      }
    }
  }

  std::string path_;
  std::filesystem::path signals_;
  UniqueFd listener_;
  std::thread thread_;
  std::vector<std::thread> leases_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// The scenarios, run by the child as the test user; each fills `r` with what it saw.
void scenario_start_line(ChildEngine& e, Json& r, [[maybe_unused]] const Json& extra) {
  r["first"] = e.connect("de1");
  r["held"] = e.holds_session();
  r["reconnect"] = e.connect("de1");
  r["tun_lines"] = e.count_logged("[app] TUN mode on (kill switch off)");
  stop_connection(e.app());
  r["closed"] = e.count_logged("[app] tunnel closed");
  r["refused"] = e.connect("de1");
  r["refused_status"] = conn_status_text(e.conn().status);
}

void scenario_late_lease(ChildEngine& e, Json& r, [[maybe_unused]] const Json& extra) {
  const std::filesystem::path signals = extra["signals"].get<std::string>();
  auto attempt = e.connect_in_background("de1");
  // The start is at the helper, its answer held back: the user disconnects.
  r["reached"] =
      testing::eventually([&] { return std::filesystem::exists(signals / "reached"); }, 30s, 2ms);
  stop_connection(e.app());
  std::filesystem::remove(signals / "hold");
  r["answer"] = attempt.wait_for(60s) == std::future_status::ready ? attempt.get().value_or("ok")
                                                                   : "no answer";
  r["status"] = conn_status_text(e.conn().status);
  r["held"] = e.holds_session();
  r["closed"] = e.count_logged("[app] tunnel closed");
  r["connected"] = e.count_logged("[app] connected (");
}

void scenario_switch_modes(ChildEngine& e, Json& r, [[maybe_unused]] const Json& extra) {
  const Json users = e.system_proxy();
  r["proxy"] = e.connect("de1");
  r["proxy_set"] = e.system_proxy() != users;
  // Mode "tun": once the tunnel carries the traffic the user's proxy settings come back.
  e.set_mode("tun");
  r["tun"] = e.connect("de1");
  r["given_back"] = e.system_proxy() == users;
  r["marked"] = e.proxy_marked();
  // Mode "proxy" again: the tunnel is stopped before the proxy is set.
  e.set_mode("proxy");
  r["proxy_again"] = e.connect("de1");
  r["closed"] = e.count_logged("[app] tunnel closed");
  r["held"] = e.holds_session();
  r["proxy_set_again"] = e.system_proxy() != users;
}

void scenario_kill_switch(ChildEngine& e, Json& r, [[maybe_unused]] const Json& extra) {
  r["connect"] = e.connect("de1");
  r["status_on"] = e.helper_status_text();
  r["reconnect"] = e.connect("de1");
  r["tun_lines"] = e.count_logged("[app] TUN mode on (kill switch on)");
  // The server stops answering: the run gives up with the tunnel still blocking.
  r["failed"] = e.connect("de2");
  r["blocked"] = e.conn().blocked;
  r["block_flag"] = e.blocking();
  r["held_after_failure"] = e.holds_session();
  r["status_blocked"] = e.helper_status_text();
  r["failed_again"] = e.connect("de2");
  r["block_lines"] = e.count_logged(
      "[app] kill switch: internet blocked until Pavrin connects again or is disconnected");
  // A disconnect ends the block with "stop", although no lease is held.
  stop_connection(e.app());
  r["status_off"] = e.helper_status_text();
  r["block_flag_off"] = e.blocking();
}

void scenario_core_crash(ChildEngine& e, Json& r, [[maybe_unused]] const Json& extra) {
  r["connect"] = e.connect("de1");
  r["killed"] = ::kill(e.core_pid(), SIGKILL) == 0;
  r["error"] = testing::eventually([&] { return e.conn().status == ConnStatus::error; }, 30s, 5ms);
  r["code"] = e.conn().error.value_or("");
  r["blocked"] = e.conn().blocked;
  // The teardown shows "error" before its turn at the tunnel: the block and the lease's end
  // follow a moment later.
  (void)testing::eventually([&] { return e.blocking() && !e.holds_session(); }, 30s, 5ms);
  r["block_flag"] = e.blocking();
  r["held"] = e.holds_session();
  r["status_blocked"] = e.helper_status_text();
  r["crash_lines"] = e.count_logged("[app] the core stopped unexpectedly");
}

void scenario_refused_reconnect(ChildEngine& e, Json& r, const Json& extra) {
  const std::filesystem::path signals = extra["signals"].get<std::string>();
  r["connect"] = e.connect("de1");
  // Another VPN comes up: the helper refuses the reconnect's start over the held lease.
  testing::write_file(signals / "connected", "");
  r["conflict"] =
      testing::eventually([&] { return std::filesystem::exists(signals / "conflict"); }, 30s, 2ms);
  r["reconnect"] = e.connect("de1");
  r["status"] = conn_status_text(e.conn().status);
  r["blocked"] = e.conn().blocked;
  r["status_blocked"] = e.helper_status_text();
  stop_connection(e.app());
  r["closed"] = e.count_logged("[app] tunnel closed");
  r["status_off"] = e.helper_status_text();
  r["block_flag_off"] = e.blocking();
}

// The core crashes; the teardown's give-back of the system proxy waits behind another operation
// at the proxy's owner (a slow networksetup write) while the user connects again and the new
// start stores its lease; then the give-back goes on, and the teardown's tunnel close with it.
void scenario_teardown_behind_new_start(ChildEngine& e, Json& r,
                                        [[maybe_unused]] const Json& extra) {
  r["connect"] = e.connect("de1");
  const std::uint64_t lease = e.inner()->tun_lease;
  std::optional<SerialTurns::Turn> slow_write = e.app().state().proxy_turns.wait();
  r["killed"] = ::kill(e.core_pid(), SIGKILL) == 0;
  r["ended"] =
      testing::eventually([&] { return e.app().state().proxy_turns.busy() >= 2; }, 30s, 5ms);
  auto reconnect = e.connect_in_background("de2");
  r["stored"] = testing::eventually([&] { return e.inner()->tun_lease != lease; }, 60s, 5ms);
  slow_write.reset();
  r["reconnect"] = reconnect.wait_for(60s) == std::future_status::ready
                       ? reconnect.get().value_or("ok")
                       : "no answer";
  (void)testing::eventually([&] { return e.app().state().proxy_turns.idle(); }, 30s, 5ms);
  r["status"] = conn_status_text(e.conn().status);
  r["held"] = e.holds_session();
  r["helper"] = e.helper_status_text();
}

const TunScenarios kScenarios = {
    {"refused_reconnect", scenario_refused_reconnect},
    {"start_line", scenario_start_line},
    {"late_lease", scenario_late_lease},
    {"switch_modes", scenario_switch_modes},
    {"kill_switch", scenario_kill_switch},
    {"core_crash", scenario_core_crash},
    {"teardown_behind_new_start", scenario_teardown_behind_new_start},
};

TEST(ConnectServerTunChild, Run) {
  testing::run_tun_user_child(kScenarios);
}

class ConnectServerTunTest : public testing::TunUserTest {
 protected:
  // Probe requests that reached the site so far.
  std::size_t probes() { return site_.requests().size(); }
};

// The start line the helper gets for the test subscription.
std::string expected_start_line(std::uint16_t socks_port, bool kill_switch) {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  return Json{{"app_routes", sanitize_app_routes(default_app_routes()).value()},
              {"cmd", "start"},
              {"direct_apps", {exe, (testing::kXrayDir / "xray").string()}},
              {"direct_domains", {"a.vpn.example", "b.vpn.example"}},
              {"kill_switch", kill_switch},
              {"socks_port", socks_port}}
             .dump() +
         "\n";
}

TEST_F(ConnectServerTunTest, StartLineReconnectAndStopAtTheHelper) {
  // Host names of other servers of the subscription go into the start's direct domains.
  subscribe({{.id = "de1"}, {.id = "de2", .dead = true}, {.id = "de3", .dead = true}});
  {
    auto in = inner();
    in->subscription->servers[1].outbound["settings"]["servers"][0]["address"] = "B.vpn.example";
    in->subscription->servers[2].outbound["settings"]["servers"][0]["address"] = "a.vpn.example";
  }
  testing::TempDir folder;
  std::filesystem::permissions(folder.path(), std::filesystem::perms(0711));
  const std::string socket =
      (folder / ("net.pavrin.macos." + std::to_string(kTestUid) + ".sock")).string();
  const std::string ok = "{\"ok\":true}\n";
  // The start and the reconnect's start over the same lease; the disconnect's "stop"; a
  // refused start.
  FakeHelper fake(socket, {{ok, ok}, {ok}, {"{\"ok\":false,\"error\":\"vpn_conflict\"}\n"}});
  const std::uint16_t socks = inner()->settings.socks_port;

  const Json o = as_test_user(folder.path().string(), "start_line");
  ASSERT_TRUE(o.is_object()) << o.dump();
  EXPECT_EQ(o["first"], "ok");
  EXPECT_EQ(o["held"], true);
  EXPECT_EQ(o["reconnect"], "ok");
  EXPECT_EQ(o["tun_lines"], 1);  // the unchanged reconnect made no tunnel probe
  EXPECT_EQ(o["closed"], 1);
  EXPECT_EQ(o["refused"], "tun:vpn_conflict");  // no retry for a helper error
  EXPECT_EQ(o["refused_status"], "error");

  const auto received = fake.received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0], std::vector<std::string>(2, expected_start_line(socks, false)));
  EXPECT_EQ(received[1], std::vector<std::string>{"{\"cmd\":\"stop\"}\n"});
  EXPECT_EQ(received[2], std::vector<std::string>{expected_start_line(socks, false)});
  // Two connection probes and one tunnel probe; the refused start made its connection probe.
  EXPECT_EQ(probes(), 4u);
  expect_no_core_left();
}

TEST_F(ConnectServerTunTest, ALeaseThatArrivesAfterADisconnectIsStopped) {
  subscribe({{.id = "de1"}});
  testing::TempDir folder;
  std::filesystem::permissions(folder.path(), std::filesystem::perms(0711));
  const std::filesystem::path signals = dir_.path();
  HeldHelper helper((folder / ("net.pavrin.macos." + std::to_string(kTestUid) + ".sock")).string(),
                    signals);

  const Json o =
      as_test_user(folder.path().string(), "late_lease", Json{{"signals", signals.string()}});
  ASSERT_TRUE(o.is_object()) << o.dump();
  EXPECT_EQ(o["reached"], true);
  EXPECT_EQ(o["answer"], "ok");  // superseded: quiet
  EXPECT_EQ(o["status"], "off");
  EXPECT_EQ(o["held"], false);
  EXPECT_EQ(o["closed"], 1);
  EXPECT_EQ(o["connected"], 0);
  // The helper notes the closed connection on its own thread, a moment after the child ends.
  EXPECT_TRUE(testing::eventually([&] { return helper.events().size() >= 3; }, 30s, 10ms));
  const auto events = helper.events();
  ASSERT_EQ(events.size(), 3u) << Json(events).dump();
  EXPECT_TRUE(events[0].find("\"cmd\":\"start\"") != std::string::npos);
  EXPECT_EQ(events[1], "{\"cmd\":\"stop\"}");
  EXPECT_EQ(events[2], "start connection closed");
  expect_no_core_left();
}

TEST_F(ConnectServerTunTest, SwitchingModesHandsTheTrafficOver) {
  subscribe({{.id = "de1"}});
  inner()->settings.mode = "proxy";
  testing::TempDir folder;
  std::filesystem::permissions(folder.path(), std::filesystem::perms(0711));
  const std::string socket =
      (folder / ("net.pavrin.macos." + std::to_string(kTestUid) + ".sock")).string();
  const std::string ok = "{\"ok\":true}\n";
  FakeHelper fake(socket, {{ok, std::nullopt}, {ok}});

  const Json o = as_test_user(folder.path().string(), "switch_modes");
  ASSERT_TRUE(o.is_object()) << o.dump();
  EXPECT_EQ(o["proxy"], "ok");
  EXPECT_EQ(o["proxy_set"], true);
  EXPECT_EQ(o["tun"], "ok");
  EXPECT_EQ(o["given_back"], true);
  EXPECT_EQ(o["marked"], false);
  EXPECT_EQ(o["proxy_again"], "ok");
  EXPECT_EQ(o["closed"], 1);
  EXPECT_EQ(o["held"], false);
  EXPECT_EQ(o["proxy_set_again"], true);
  const auto received = fake.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1], std::vector<std::string>{"{\"cmd\":\"stop\"}\n"});
  // The child's engine disconnected at its end: the backup is used up on disk too.
  EXPECT_TRUE(settings_file()["proxy_backup"].is_null());
  expect_no_core_left();
}

TEST_F(ConnectServerTunTest, TheKillSwitchKeepsTheTunnelBlockingUntilDisconnect) {
  subscribe({{.id = "de1"}, {.id = "de2", .dead = true}});
  inner()->settings.kill_switch = true;
  TestDaemon daemon;
  const std::string folder = std::filesystem::path(daemon.socket_path()).parent_path().string();

  const Json o = as_test_user(folder, "kill_switch");
  ASSERT_TRUE(o.is_object()) << o.dump();
  EXPECT_EQ(o["connect"], "ok");
  EXPECT_EQ(o["status_on"], R"({"kill_switch":true,"ok":true,"running":true})");
  EXPECT_EQ(o["reconnect"], "ok");
  EXPECT_EQ(o["tun_lines"], 1);
  EXPECT_EQ(o["failed"], "server_unreachable");
  EXPECT_EQ(o["blocked"], true);
  EXPECT_EQ(o["block_flag"], true);
  EXPECT_EQ(o["held_after_failure"], false);
  EXPECT_EQ(o["status_blocked"], R"({"kill_switch":true,"ok":true,"running":true})");
  EXPECT_EQ(o["failed_again"], "server_unreachable");
  EXPECT_EQ(o["block_lines"], 1);
  EXPECT_EQ(o["status_off"], R"({"kill_switch":false,"ok":true,"running":false})");
  EXPECT_EQ(o["block_flag_off"], false);
  // The reconnect's start went over the held lease (the helper runs its tunnel anew); the
  // failures started nothing; the disconnect stopped the last one.
  const auto runs = daemon.sing_box_runs();
  ASSERT_EQ(runs.size(), 2u);
  for (const pid_t pid : runs) EXPECT_TRUE(daemon.sing_box_stopped(pid)) << pid;
  expect_no_core_left();
}

TEST_F(ConnectServerTunTest, ACrashedCoreLeavesTheKillSwitchBlocking) {
  subscribe({{.id = "de1"}});
  inner()->settings.kill_switch = true;
  TestDaemon daemon;
  const std::string folder = std::filesystem::path(daemon.socket_path()).parent_path().string();

  const Json o = as_test_user(folder, "core_crash");
  ASSERT_TRUE(o.is_object()) << o.dump();
  EXPECT_EQ(o["connect"], "ok");
  EXPECT_EQ(o["killed"], true);
  EXPECT_EQ(o["error"], true);
  // Only the connection monitor's tick ends a connection with this code.
  EXPECT_EQ(o["code"], "core_crashed");
  EXPECT_EQ(o["blocked"], true);
  EXPECT_EQ(o["block_flag"], true);
  EXPECT_EQ(o["held"], false);
  // The lease is gone, but the helper keeps the tunnel up without a core: traffic stays blocked.
  EXPECT_EQ(o["status_blocked"], R"({"kill_switch":true,"ok":true,"running":true})");
  EXPECT_EQ(o["crash_lines"], 1);
  expect_no_core_left();
}

// The helper refuses a reconnect over the held lease while the kill switch is on: its tunnel
// goes on blocking, the state says so, and the disconnect stops it.
TEST_F(ConnectServerTunTest, ARefusedReconnectEndsBlockedAndDisconnectLiftsIt) {
  subscribe({{.id = "de1"}});
  inner()->settings.kill_switch = true;
  TestDaemon daemon;
  const std::string folder = std::filesystem::path(daemon.socket_path()).parent_path().string();
  const std::filesystem::path signals = dir_.path();

  auto child = std::async(std::launch::async, [&] {
    return as_test_user(folder, "refused_reconnect", Json{{"signals", signals.string()}});
  });
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(signals / "connected"); },
                                  60s, 5ms));
  daemon.knob("scutil", "vpn-connected");
  testing::write_file(signals / "conflict", "");
  const Json o = child.get();
  ASSERT_TRUE(o.is_object()) << o.dump();
  EXPECT_EQ(o["connect"], "ok");
  EXPECT_EQ(o["reconnect"], "tun:vpn_conflict");
  EXPECT_EQ(o["status"], "error");
  EXPECT_EQ(o["blocked"], true);
  EXPECT_EQ(o["status_blocked"], R"({"kill_switch":true,"ok":true,"running":true})");
  EXPECT_EQ(o["closed"], 1);  // the disconnect sent "stop"
  EXPECT_EQ(o["status_off"], R"({"kill_switch":false,"ok":true,"running":false})");
  EXPECT_EQ(o["block_flag_off"], false);
  expect_no_core_left();
}

// A teardown closes only the tunnel it ended with: a start that stored its lease meanwhile keeps
// its tunnel running at the helper, and the state says "on" exactly while it runs.
TEST_F(ConnectServerTunTest, ALateTeardownLeavesTheNewTunnelRunning) {
  subscribe({{.id = "de1"}, {.id = "de2"}});
  TestDaemon daemon;
  const std::string folder = std::filesystem::path(daemon.socket_path()).parent_path().string();

  const Json o = as_test_user(folder, "teardown_behind_new_start");
  ASSERT_TRUE(o.is_object()) << o.dump();
  EXPECT_EQ(o["connect"], "ok");
  EXPECT_EQ(o["killed"], true);
  EXPECT_EQ(o["ended"], true) << "the teardown waiting at the system proxy's owner";
  EXPECT_EQ(o["stored"], true) << "the new start's lease stored";
  EXPECT_EQ(o["reconnect"], "ok");
  EXPECT_EQ(o["status"], "on");
  EXPECT_EQ(o["held"], true);
  EXPECT_EQ(o["helper"], R"({"kill_switch":false,"ok":true,"running":true})");
  expect_no_core_left();
}

}  // namespace
}  // namespace pavrin
