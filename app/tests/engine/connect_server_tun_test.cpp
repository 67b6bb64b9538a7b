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

#include "commands/commands.h"
#include "engine/connect_server.h"
#include "engine_fixture.h"
#include "helper_test_support.h"
#include "pavrin/app_routes.h"
#include "pavrin/fd_io.h"
#include "pavrin/testing/eventually.h"
#include "pavrin/testing/time_scale.h"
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

// A helper socket (served as root) that answers a "start" (or a "stop") only once released,
// one connection at a time, and records every line and when the start's connection was
// closed. Files in `signals` carry the hold across processes: "reached" appears when a start
// waits, removing "hold" releases it; "hold-stop" holds the stops the same way. It keeps the
// tunnel's state as the helper does: a start runs a tunnel, a "stop" ends whatever runs, and a
// start's connection closing ends its tunnel while it is the newest and the kill switch is
// off; "status" answers it.
class HeldHelper {
 public:
  HeldHelper(const std::string& path, std::filesystem::path signals, bool hold_starts = true,
             bool hold_stops = false)
      : path_(path), signals_(std::move(signals)) {
    for (const auto& [held, name] : {std::pair{hold_starts, "hold"}, {hold_stops, "hold-stop"}}) {
      if (!held) continue;
      testing::write_file(signals_ / name, "");
      (void)::chown((signals_ / name).c_str(), kTestUid, kTestGid);
    }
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
    release();
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    for (auto& t : leases_) t.join();
    ::unlink(path_.c_str());
  }
  void release() {
    std::filesystem::remove(signals_ / "hold");
    std::filesystem::remove(signals_ / "hold-stop");
  }
  [[nodiscard]] std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  [[nodiscard]] bool running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }

 private:
  void record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  void hold_while(const char* name) const {
    while (std::filesystem::exists(signals_ / name)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // The client may be gone: no SIGPIPE for the test.
  static void answer(int fd, const std::string& line) { (void)send_all(fd, line, MSG_NOSIGNAL); }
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
        hold_while("hold");
        std::uint64_t mine = 0;
        {
          std::lock_guard lock(mutex_);
          mine = ++generation_;
          running_ = true;
          kill_switch_ = line.find("\"kill_switch\":true") != std::string::npos;
        }
        answer(c.get(), "{\"ok\":true}\n");
        // The lease lasts until the client closes its end; other connections go on meanwhile.
        leases_.emplace_back([this, mine, lease = std::move(c)] {
          pollfd p{lease.get(), POLLIN, 0};
          (void)::poll(&p, 1, 20000);
          char end = 0;
          const bool closed = ::read(lease.get(), &end, 1) == 0;
          std::lock_guard lock(mutex_);
          if (closed && generation_ == mine && !kill_switch_) running_ = false;
          events_.push_back(closed ? "start connection closed" : "start connection open");
        });
      } else if (line.find("\"stop\"") != std::string::npos) {
        testing::write_file(signals_ / "reached-stop", "");
        hold_while("hold-stop");
        {
          std::lock_guard lock(mutex_);
          ++generation_;
          running_ = false;
          kill_switch_ = false;
        }
        answer(c.get(), "{\"ok\":true}\n");
      } else if (line.find("\"status\"") != std::string::npos) {
        std::string reply;
        {
          std::lock_guard lock(mutex_);
          reply = Json{{"ok", true}, {"running", running_}, {"kill_switch", kill_switch_}}.dump();
        }
        answer(c.get(), reply + "\n");
      } else {
        answer(c.get(), "{\"ok\":true}\n");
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
  std::uint64_t generation_ = 0;
  bool running_ = false;
  bool kill_switch_ = false;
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

// The ports a connection is to take, or, with `held`, other ones: the configured ports are
// then another program's.
struct PortHolders {
  std::optional<testing::TestSocks5Server> socks;
  std::optional<testing::TestSocks5Server> http;
};

// An older connect's start waits at a slow helper while a newer connect comes up; then the
// helper answers both. The older attempt keeps nothing and stops at most its own tunnel: the
// state says "on" for the newer server exactly while the helper runs its tunnel.
void scenario_late_older_start(ChildEngine& e, Json& r, const Json& extra) {
  const std::filesystem::path signals = extra["signals"].get<std::string>();
  const bool shared_ports = extra["shared_ports"].get<bool>();
  PortHolders holders;
  std::uint16_t configured_socks = 0;
  std::uint16_t configured_http = 0;
  {
    auto in = e.inner();
    configured_socks = in->settings.socks_port;
    configured_http = in->settings.http_port;
  }
  if (!shared_ports) {
    holders.socks.emplace();
    holders.http.emplace();
    auto in = e.inner();
    in->settings.socks_port = holders.socks->port();
    in->settings.http_port = holders.http->port();
  }
  auto older = e.connect_in_background("de1");
  r["reached"] =
      testing::eventually([&] { return std::filesystem::exists(signals / "reached"); }, 60s, 2ms);
  if (!shared_ports) {
    {
      auto in = e.inner();
      in->settings.socks_port = configured_socks;
      in->settings.http_port = configured_http;
    }
    holders.socks.reset();
    holders.http.reset();
  }
  auto newer = e.connect_in_background("nl1");
  // The newer start lines up behind the older one's turn at the helper.
  r["newer_waits"] =
      testing::eventually([&] { return e.app().state().helper_turns.busy() >= 2; }, 60s, 2ms);
  std::filesystem::remove(signals / "hold");
  auto answer = [](auto& f) {
    return f.wait_for(60s) == std::future_status::ready ? f.get().value_or("ok") : "no answer";
  };
  r["older"] = answer(older);
  r["newer"] = answer(newer);
  (void)testing::eventually([&] { return e.app().state().helper_turns.idle(); }, 30s, 5ms);
  r["status"] = conn_status_text(e.conn().status);
  r["server"] = e.conn().server_id.value_or("");
  r["held"] = e.holds_session();
  r["tun_off"] = e.count_logged("[app] no traffic through the tunnel; TUN mode turned off");
  r["helper"] = e.helper_status_text();
}

// Quit while a start waits at the helper: the exit ends by its limit and sends "stop" for the
// start in flight; the program is gone before the helper answers.
void scenario_quit_during_start(ChildEngine& e, Json& r, const Json& extra) {
  const std::filesystem::path signals = extra["signals"].get<std::string>();
  auto attempt = e.connect_in_background("de1");
  r["reached"] =
      testing::eventually([&] { return std::filesystem::exists(signals / "reached"); }, 60s, 2ms);
  auto quitting = std::async(std::launch::async, [&e] {
    stop_connection(e.app(), e.app().state().exit_deadline());
    end_at_exit(e.app());
  });
  r["quit_ended"] = quitting.wait_for(testing::scaled(e.app().state().timings.exit_limit + 5s)) ==
                    std::future_status::ready;
  // The program ends here, its start still unanswered.
  testing::write_file(extra["result"].get<std::string>(), r.dump());
  std::_Exit(0);
}

// Connected; the helper then answers no "stop": Quit (alone, or behind a Disconnect waiting for
// the helper) ends by the exit's limit, not by the helper's reply limit.
void scenario_quit_behind_hung_helper(ChildEngine& e, Json& r, const Json& extra) {
  const std::filesystem::path signals = extra["signals"].get<std::string>();
  r["connect"] = e.connect("de1");
  testing::write_file(signals / "hold-stop", "");
  // Disconnect as the window sends it: the main thread dispatches it and goes on.
  testing::ReplyProbe disconnect_reply;
  if (extra["disconnect_first"].get<bool>()) {
    auto dispatched = std::async(std::launch::async, [&] {
      shell::CommandCall call{"main", "disconnect", Json::object(), disconnect_reply.reply()};
      return dispatch_command(e.app(), call);
    });
    r["main_free"] = dispatched.wait_for(testing::scaled(10s)) == std::future_status::ready;
    r["disconnect_waits"] = testing::eventually(
        [&] { return std::filesystem::exists(signals / "reached-stop"); }, 30s, 2ms);
  }
  auto quitting = std::async(std::launch::async, [&e] {
    stop_connection(e.app(), e.app().state().exit_deadline());
    end_at_exit(e.app());
  });
  r["quit_ended"] = quitting.wait_for(testing::scaled(e.app().state().timings.exit_limit + 5s)) ==
                    std::future_status::ready;
  std::filesystem::remove(signals / "hold-stop");
  quitting.wait();
  if (extra["disconnect_first"].get<bool>()) {
    r["disconnect_answered"] = disconnect_reply.wait(testing::scaled(60s)).has_value();
  }
  r["status"] = conn_status_text(e.conn().status);
  r["held"] = e.holds_session();
}

const TunScenarios kScenarios = {
    {"refused_reconnect", scenario_refused_reconnect},
    {"start_line", scenario_start_line},
    {"late_lease", scenario_late_lease},
    {"switch_modes", scenario_switch_modes},
    {"kill_switch", scenario_kill_switch},
    {"core_crash", scenario_core_crash},
    {"teardown_behind_new_start", scenario_teardown_behind_new_start},
    {"late_older_start", scenario_late_older_start},
    {"quit_during_start", scenario_quit_during_start},
    {"quit_behind_hung_helper", scenario_quit_behind_hung_helper},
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

std::string socket_in(const testing::TempDir& folder) {
  return (folder / ("net.pavrin.macos." + std::to_string(kTestUid) + ".sock")).string();
}

// The "stop"s the helper got after its last start.
int stops_after_last_start(const std::vector<std::string>& events) {
  int stops = 0;
  for (const std::string& e : events) {
    if (e.find("\"cmd\":\"start\"") != std::string::npos) stops = 0;
    if (e == "{\"cmd\":\"stop\"}") ++stops;
  }
  return stops;
}

// A late answer to an older connect's start never stops the newer tunnel: with the cores on
// other ports or on the same ones, the kill switch on and off.
TEST_F(ConnectServerTunTest, ALateOlderStartLeavesTheNewerTunnelRunning) {
  subscribe({{.id = "de1"}, {.id = "nl1", .country = "NL"}});
  for (const bool shared_ports : {false, true}) {
    for (const bool kill_switch : {true, false}) {
      SCOPED_TRACE(std::string(shared_ports ? "shared ports" : "distinct ports") +
                   (kill_switch ? ", kill switch on" : ", kill switch off"));
      inner()->settings.kill_switch = kill_switch;
      testing::TempDir folder;
      std::filesystem::permissions(folder.path(), std::filesystem::perms(0711));
      const std::filesystem::path signals = dir_.path();
      std::filesystem::remove(signals / "reached");
      HeldHelper helper(socket_in(folder), signals);
      const Json o =
          as_test_user(folder.path().string(), "late_older_start",
                       Json{{"signals", signals.string()}, {"shared_ports", shared_ports}});
      ASSERT_TRUE(o.is_object()) << o.dump();
      EXPECT_EQ(o["reached"], true);
      EXPECT_EQ(o["newer_waits"], true);
      EXPECT_EQ(o["older"], "ok");  // superseded: quiet
      EXPECT_EQ(o["newer"], "ok");
      EXPECT_EQ(o["status"], "on");
      EXPECT_EQ(o["server"], "nl1");
      EXPECT_EQ(o["held"], true);
      EXPECT_EQ(o["tun_off"], 0);
      EXPECT_EQ(o["helper"],
                Json({{"kill_switch", kill_switch}, {"ok", true}, {"running", true}}).dump());
      // After the newer start only the child's own disconnect at its end.
      const auto events = helper.events();
      EXPECT_EQ(stops_after_last_start(events), 1) << Json(events).dump();
      if (HasFailure()) return;
    }
  }
}

// Quit while the helper holds a connect's start: the exit sends "stop" for it, so the tunnel the
// helper starts once it answers ends with the program, the kill switch's block too.
TEST_F(ConnectServerTunTest, QuitDuringAStartAnsweredLateStopsIt) {
  subscribe({{.id = "de1"}});
  inner()->settings.kill_switch = true;
  testing::TempDir folder;
  std::filesystem::permissions(folder.path(), std::filesystem::perms(0711));
  const std::filesystem::path signals = dir_.path();
  HeldHelper helper(socket_in(folder), signals);
  const Json o = as_test_user(folder.path().string(), "quit_during_start",
                              Json{{"signals", signals.string()},
                                   {"result", (dir_ / "child-result.json").string()},
                                   {"exit_limit_ms", 300},
                                   {"helper_read_ms", 60000}});
  ASSERT_TRUE(o.is_object()) << o.dump();
  EXPECT_EQ(o["reached"], true);
  EXPECT_EQ(o["quit_ended"], true) << "the exit did not end by its limit";
  // The program is gone; the helper answers its start now.
  helper.release();
  EXPECT_TRUE(testing::eventually(
      [&] {
        const auto events = helper.events();
        return std::find(events.begin(), events.end(), "{\"cmd\":\"stop\"}") != events.end();
      },
      30s, 10ms))
      << Json(helper.events()).dump();
  EXPECT_TRUE(testing::eventually([&] { return !helper.running(); }, 30s, 10ms))
      << "a tunnel runs with no application";
  // The ended program's core, killed by the exit, is collected by the system.
  EXPECT_TRUE(testing::eventually([&] { return cores_gone(); }, 30s, 10ms));
}

// Quit with a helper that answers no "stop", alone and behind a Disconnect waiting for it: the
// program ends by the exit's limit; once the helper answers, no tunnel runs.
TEST_F(ConnectServerTunTest, QuitBehindAHungHelperEndsByTheExitLimit) {
  subscribe({{.id = "de1"}});
  for (const bool disconnect_first : {false, true}) {
    SCOPED_TRACE(disconnect_first ? "Disconnect, then Quit" : "Quit");
    testing::TempDir folder;
    std::filesystem::permissions(folder.path(), std::filesystem::perms(0711));
    const std::filesystem::path signals = dir_.path();
    std::filesystem::remove(signals / "reached-stop");
    HeldHelper helper(socket_in(folder), signals, false, false);
    const Json o = as_test_user(folder.path().string(), "quit_behind_hung_helper",
                                Json{{"signals", signals.string()},
                                     {"disconnect_first", disconnect_first},
                                     {"exit_limit_ms", 300},
                                     {"helper_read_ms", 60000}});
    ASSERT_TRUE(o.is_object()) << o.dump();
    EXPECT_EQ(o["connect"], "ok");
    if (disconnect_first) {
      EXPECT_EQ(o["main_free"], true) << "the Disconnect held the main thread";
      EXPECT_EQ(o["disconnect_waits"], true);
      EXPECT_EQ(o["disconnect_answered"], true);
    }
    EXPECT_EQ(o["quit_ended"], true) << "the exit waited for the helper's reply limit";
    EXPECT_EQ(o["status"], "off");
    EXPECT_EQ(o["held"], false);
    EXPECT_TRUE(testing::eventually([&] { return !helper.running(); }, 30s, 10ms))
        << Json(helper.events()).dump();
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace pavrin
