// The real daemon on a real Unix socket, serving a test user, with the stand-in sing-box and
// the stand-in macOS programs.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon.h"
#include "helper_test_support.h"
#include "pavrin/os_error.h"
#include "pavrin/testing/temp_dir.h"
#include "tun_config.h"

namespace pavrin::helper {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::eventually;
using testing::kOtherUid;
using testing::kTestGid;
using testing::kTestUid;
using testing::line_of;
using testing::start_request;
using testing::TestDaemon;

const std::string kHello = R"({"ok":true,"version":"0.1.0"})"
                           "\n";
const std::string kOk = R"({"ok":true})"
                        "\n";
const std::string kIdle = R"({"kill_switch":false,"ok":true,"running":false})"
                          "\n";
const std::string kRunning = R"({"kill_switch":false,"ok":true,"running":true})"
                             "\n";
const std::string kRunningKillSwitch = R"({"kill_switch":true,"ok":true,"running":true})"
                                       "\n";

std::string failure(const std::string& text) {
  return Json{{"error", text}, {"ok", false}}.dump() + "\n";
}

std::string status_of(const TestDaemon& daemon) {
  Client c = daemon.connect();
  return c.exchange(R"({"cmd":"status"})");
}

// Closes `client` and waits until the daemon is done with it (each connection has a thread of
// its own, which ends after the connection's lease is let go): what the close did is done.
void close_and_wait_served(const TestDaemon& daemon, Client& client) {
  const std::size_t before = daemon.threads();
  client.close();
  std::size_t now = before;
  EXPECT_TRUE(eventually([&] { return (now = daemon.threads()) < before; }))
      << "the daemon's thread of the closed connection to end: " << before << " threads, then "
      << now;
}

class HelperDaemon : public ::testing::Test {
 protected:
  TestDaemon daemon_;
};

TEST(HelperDaemonSocket, ReplacesAStaleFileAndBelongsToTheServedUser) {
  TestDaemon daemon({.gid = kTestGid, .plant_stale_socket_file = true});
  struct stat st {};
  ASSERT_EQ(::stat(daemon.socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, kTestUid);
  EXPECT_EQ(st.st_gid, kTestGid);

  TestDaemon group_zero({.gid = 0});
  ASSERT_EQ(::stat(group_zero.socket_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 0u);
}

TEST(HelperDaemonSocket, OwnsOnlyTheSocketFileAndNeverFollowsALink) {
  pavrin::testing::TempDir dir;
  const std::string target = (dir / "target").string();
  pavrin::testing::write_file(target, "root's own file");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  const std::string link = (dir / "link.sock").string();
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  // A link swapped in after the bind, or any file that is not a socket, is refused as it is.
  for (const std::string& path : {link, target}) {
    EXPECT_FALSE(own_socket_file(path, kTestUid, kTestGid).ok()) << path;
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 0u);
  }

  const std::string socket_path = (dir / "helper.sock").string();
  auto bound = bind_helper_socket(socket_path, kTestUid, kTestGid);
  ASSERT_TRUE(bound.ok()) << bound.error();
  struct stat st {};
  ASSERT_EQ(::lstat(socket_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, kTestUid);
  EXPECT_EQ(st.st_gid, kTestGid);
}

TEST_F(HelperDaemon, ASigpipeForTheWholeProcessDoesNotEndIt) {
  // On macOS a write to a vanished client raises SIGPIPE for the process, not the thread.
  ASSERT_EQ(::kill(daemon_.pid(), SIGPIPE), 0);
  EXPECT_EQ(status_of(daemon_), kIdle);
  EXPECT_EQ(daemon_.stop(), 0);
}

TEST_F(HelperDaemon, AnswersTheSimpleCommandsByteExactly) {
  Client c = daemon_.connect();
  EXPECT_EQ(c.exchange(R"({"cmd":"hello"})"), kHello);
  EXPECT_EQ(c.exchange(R"({"cmd":"status"})"), kIdle);
  EXPECT_EQ(c.exchange(R"({"cmd":"stop"})"), kOk);
  EXPECT_EQ(c.exchange(R"({"cmd":"status"})"), kIdle);
  // Several lines in one write are answered in order; unknown members are ignored.
  ASSERT_TRUE(c.send("{\"cmd\":\"status\"}\n {\"x\":[1],\"cmd\":\"hello\"} \r\n"));
  EXPECT_EQ(c.read_line(), kIdle);
  EXPECT_EQ(c.read_line(), kHello);
}

TEST_F(HelperDaemon, RefusesRootAndOtherUsersWithoutAReply) {
  auto root = testing::connect_as(0, 0, daemon_.socket_path());
  ASSERT_TRUE(root.ok());
  Client root_client(std::move(*root));
  (void)root_client.send("{\"cmd\":\"hello\"}\n");
  EXPECT_TRUE(root_client.closed_without_reply());

  // The socket's mode keeps other users out; open it so that the daemon's own check is what
  // refuses them.
  ASSERT_EQ(::chmod(daemon_.socket_path().c_str(), 0666), 0);
  auto other = testing::connect_as(kOtherUid, kOtherUid, daemon_.socket_path());
  ASSERT_TRUE(other.ok());
  Client other_client(std::move(*other));
  (void)other_client.send("{\"cmd\":\"hello\"}\n");
  EXPECT_TRUE(other_client.closed_without_reply());

  EXPECT_EQ(status_of(daemon_), kIdle);
}

TEST_F(HelperDaemon, BadLinesAreAnsweredOrEndTheConnection) {
  struct Case {
    const char* name;
    std::string line;   // sent as is
    std::string reply;  // "" = the connection ends without a reply
  };
  auto nested = [](int depth) {
    std::string inner = std::string(depth - 1, '[') + std::string(depth - 1, ']');
    return R"({"cmd":"hello","deep":)" + inner + "}\n";
  };
  std::string longest = R"({"cmd":"hello","pad":")";
  longest += std::string(131072 - longest.size() - 3, 'x') + "\"}\n";
  ASSERT_EQ(longest.size(), 131072u);
  std::string too_long = longest;
  too_long.insert(too_long.begin() + 25, 'x');

  const Case cases[] = {
      {"empty line", "\n", failure("invalid JSON")},
      {"trailing garbage", "{\"cmd\":\"hello\"}x\n", failure("invalid JSON")},
      {"two values", "{\"cmd\":\"hello\"} {}\n", failure("invalid JSON")},
      {"not JSON", "hello\n", failure("invalid JSON")},
      {"NUL then garbage", std::string("{\"cmd\":\"hello\"}\0 garbage {[\n", 28),
       failure("invalid JSON")},
      {"array", "[\"hello\"]\n", failure("unsupported command")},
      {"number", "3\n", failure("unsupported command")},
      {"string", "\"hello\"\n", failure("unsupported command")},
      {"no cmd", "{}\n", failure("unsupported command")},
      {"cmd not a string", "{\"cmd\":1}\n", failure("unsupported command")},
      {"letter case", "{\"cmd\":\"Hello\"}\n", failure("unsupported command")},
      {"127 levels", nested(127), kHello},
      {"128 levels", nested(128), failure("invalid JSON")},
      {"131072 bytes", longest, kHello},
      {"131073 bytes", too_long, ""},
      {"invalid UTF-8", "{\"cmd\":\"hello\",\"x\":\"\xC3\x28\"}\n", ""},
      {"overlong UTF-8", "{\"cmd\":\"hello\",\"x\":\"\xC0\xAF\"}\n", ""},
  };
  for (const auto& c : cases) {
    Client client = daemon_.connect();
    ASSERT_TRUE(client.send(c.line)) << c.name;
    if (c.reply.empty()) {
      EXPECT_TRUE(client.closed_without_reply()) << c.name;
    } else {
      EXPECT_EQ(client.read_line(), c.reply) << c.name;
      EXPECT_EQ(client.exchange(R"({"cmd":"hello"})"), kHello) << c.name << ": still open";
    }
  }
  EXPECT_EQ(status_of(daemon_), kIdle);
}

TEST_F(HelperDaemon, ALastLineWithoutLineFeedIsAnswered) {
  Client c = daemon_.connect();
  ASSERT_TRUE(c.send(R"({"cmd":"hello"})"));
  c.shutdown_write();
  EXPECT_EQ(c.read_line(), kHello);
  EXPECT_TRUE(c.closed_without_reply());
}

TEST_F(HelperDaemon, APeerGoneBeforeItsRepliesLeavesTheDaemonServing) {
  // Replies written after the peer closed fail with EPIPE; the signal must not end the daemon.
  std::string requests;
  for (int i = 0; i < 2000; ++i) requests += "{\"cmd\":\"hello\"}\n";
  for (int i = 0; i < 5; ++i) {
    Client gone = daemon_.connect();
    ASSERT_TRUE(gone.send(requests));
    gone.close();
  }
  EXPECT_EQ(status_of(daemon_), kIdle);
  EXPECT_EQ(daemon_.stop(), 0);
}

TEST_F(HelperDaemon, ServesSixteenConnectionsAtOnce) {
  std::vector<Client> open;
  for (int i = 0; i < 16; ++i) {
    open.push_back(daemon_.connect());
    ASSERT_EQ(open.back().exchange(R"({"cmd":"hello"})"), kHello) << i;
  }
  Client seventeenth = daemon_.connect();
  (void)seventeenth.send("{\"cmd\":\"hello\"}\n");
  EXPECT_TRUE(seventeenth.closed_without_reply(1s));

  open.front().close();
  // The slot frees when the closed connection's thread has ended.
  EXPECT_TRUE(eventually([&] {
    Client next = daemon_.connect();
    return next.exchange(R"({"cmd":"hello"})") == kHello;
  }));
  for (auto& c : open) {
    if (c.fd() >= 0) {
      EXPECT_EQ(c.exchange(R"({"cmd":"status"})"), kIdle);
    }
  }
}

TEST(HelperDaemonLimits, RunningOutOfDescriptorsPausesAcceptingAndAStopStillStops) {
  const int spare_descriptors = 6;
  TestDaemon daemon({}, spare_descriptors);
  Client owner = daemon.connect();
  ASSERT_EQ(owner.exchange(line_of(start_request(true))), kOk);
  const pid_t tunnel = daemon.sing_box_runs().at(0);
  // A daemon that died would leave its sing-box behind, holding the test's output open.
  struct EndTunnelUnlessStopped {
    pid_t pid;
    bool stopped = false;
    ~EndTunnelUnlessStopped() {
      if (!stopped) ::kill(pid, SIGKILL);
    }
  } guard{tunnel};

  // More clients than the daemon has descriptors for: the first ones are served, the rest
  // wait in the listen queue.
  std::vector<Client> served;
  std::vector<Client> waiting;
  for (int i = 0; i < 10; ++i) {
    Client c = daemon.connect();
    ASSERT_TRUE(c.send("{\"cmd\":\"hello\"}\n")) << i;
    if (c.read_line(1s) == kHello) {
      served.push_back(std::move(c));
    } else {
      waiting.push_back(std::move(c));
    }
  }
  ASSERT_FALSE(served.empty());
  ASSERT_FALSE(waiting.empty()) << "the limit was never reached";

  served.clear();
  for (auto& c : waiting) EXPECT_EQ(c.read_line(), kHello);
  waiting.clear();
  EXPECT_EQ(owner.exchange(R"({"cmd":"status"})"), kRunningKillSwitch);

  const std::string socket = daemon.socket_path();
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(socket));
  guard.stopped = daemon.sing_box_stopped(tunnel);
  EXPECT_TRUE(guard.stopped);
}

TEST_F(HelperDaemon, StartWritesTheConfigurationAndTheLeaseEndsTheTunnel) {
  Client owner = daemon_.connect();
  const Json request = start_request(false);
  EXPECT_EQ(owner.exchange(R"({"cmd":"hello"})"), kHello);
  EXPECT_EQ(owner.exchange(line_of(request)), kOk);
  EXPECT_EQ(owner.exchange(R"({"cmd":"status"})"), kRunning);

  const auto config = daemon_.helper_dir() / "tun.json";
  EXPECT_EQ(pavrin::testing::slurp(config), build_tun_config(request, "en0")->dump());
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::vector<std::string> calls = daemon_.sing_box_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "check " + config.string());
  const auto runs = daemon_.sing_box_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(calls[1], "run " + std::to_string(runs[0]) + " " + config.string());

  EXPECT_EQ(status_of(daemon_), kRunning);
  owner.close();
  EXPECT_TRUE(eventually([&] { return status_of(daemon_) == kIdle; }));
  EXPECT_TRUE(daemon_.sing_box_stopped(runs[0]));
}

TEST_F(HelperDaemon, KillSwitchTunnelOutlivesItsLeaseUntilStop) {
  Client owner = daemon_.connect();
  EXPECT_EQ(owner.exchange(line_of(start_request(true))), kOk);
  close_and_wait_served(daemon_, owner);
  EXPECT_EQ(status_of(daemon_), kRunningKillSwitch);

  Client other = daemon_.connect();
  EXPECT_EQ(other.exchange(R"({"cmd":"stop"})"), kOk);
  EXPECT_EQ(other.exchange(R"({"cmd":"status"})"), kIdle);
  EXPECT_TRUE(daemon_.sing_box_stopped(daemon_.sing_box_runs().at(0)));
}

TEST_F(HelperDaemon, ALaterStartReplacesTheTunnelAndTheOldLeaseStopsNothing) {
  Client a = daemon_.connect();
  Client b = daemon_.connect();
  EXPECT_EQ(a.exchange(line_of(start_request(false))), kOk);
  EXPECT_EQ(b.exchange(line_of(start_request(false))), kOk);
  auto runs = daemon_.sing_box_runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(daemon_.sing_box_stopped(runs[0]));

  close_and_wait_served(daemon_, a);
  EXPECT_EQ(status_of(daemon_), kRunning);
  EXPECT_FALSE(daemon_.sing_box_stopped(runs[1]));

  // A second start on the same connection moves the lease along with it.
  EXPECT_EQ(b.exchange(line_of(start_request(false))), kOk);
  b.close();
  EXPECT_TRUE(eventually([&] { return status_of(daemon_) == kIdle; }));
}

TEST(HelperDaemonStart, AStartWhoseClientLeftBeforeTheAnswerEndsItsTunnel) {
  // The client quit while the start ran: no one is left to lift the tunnel's block.
  for (const bool kill_switch : {true, false}) {
    SCOPED_TRACE(kill_switch ? "kill switch on" : "kill switch off");
    TestDaemon daemon;
    daemon.knob("networksetup", "hold-call", "-listallhardwareports");
    Client gone = daemon.connect();
    ASSERT_TRUE(gone.send(line_of(start_request(kill_switch)) + "\n"));
    ASSERT_TRUE(eventually([&] { return daemon.has_state_file("networksetup", "held"); }))
        << "the start to reach its interface search";
    gone.close();
    daemon.remove_knob("networksetup", "held");

    std::vector<pid_t> runs;
    ASSERT_TRUE(eventually([&] { return !(runs = daemon.sing_box_runs()).empty(); }))
        << "the held start to launch its tunnel";
    EXPECT_TRUE(eventually([&] { return daemon.sing_box_stopped(runs[0]); }))
        << "the undelivered start's tunnel to stop";
    EXPECT_EQ(status_of(daemon), kIdle);
  }
}

TEST_F(HelperDaemon, StopFromAnyConnectionEndsALeasedTunnel) {
  Client owner = daemon_.connect();
  EXPECT_EQ(owner.exchange(line_of(start_request(false))), kOk);
  Client other = daemon_.connect();
  EXPECT_EQ(other.exchange(R"({"cmd":"stop"})"), kOk);
  EXPECT_EQ(other.exchange(R"({"cmd":"status"})"), kIdle);

  // A start after the stop belongs to `other`; the old lease's end leaves it alone.
  EXPECT_EQ(other.exchange(line_of(start_request(false))), kOk);
  close_and_wait_served(daemon_, owner);
  EXPECT_EQ(status_of(daemon_), kRunning);
}

TEST(HelperDaemonStart, FailuresReplyWithTheirTextsAndStartNothing) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> knobs;  // program, name, value
    Json request;
    std::string reply;
  };
  Json no_kill_switch = start_request(false);
  no_kill_switch.erase("kill_switch");
  Json bad_port_no_kill_switch = no_kill_switch;
  bad_port_no_kill_switch["socks_port"] = 80;
  Json bad_mode = start_request(false);
  bad_mode["app_routes"]["mode"] = "Only";
  Json relative_app = start_request(false);
  relative_app["direct_apps"] = Json::array({"xray"});
  Json string_kill_switch = start_request(false);
  string_kill_switch["kill_switch"] = "false";

  const Case cases[] = {
      {"connected VPN",
       {{"scutil", "vpn-connected", ""}},
       start_request(false),
       failure("vpn_conflict")},
      {"no en device",
       {{"networksetup", "hardware-ports", "Thunderbolt Bridge\tbridge0\t36:8f:42:7b:1c:00\n"}},
       start_request(false),
       failure("no_physical_network")},
      {"no default route",
       {{"route", "default-routes", ""}},
       start_request(false),
       failure("no_physical_network")},
      {"no kill_switch", {}, no_kill_switch, failure("invalid kill_switch")},
      {"kill_switch a string", {}, string_kill_switch, failure("invalid kill_switch")},
      {"bad port, no kill_switch", {}, bad_port_no_kill_switch, failure("invalid socks_port")},
      {"bad app routes", {}, bad_mode, failure("app_routes: invalid mode")},
      {"relative app", {}, relative_app, failure("invalid application path")},
      {"check refuses",
       {{"sing-box", "check-error", "FATAL[0000] outbounds[0]: bad\n"}},
       start_request(false),
       failure("tun_config:FATAL[0000] outbounds[0]: bad\n")},
      {"check refuses silently",
       {{"sing-box", "check-error", ""}},
       start_request(false),
       failure("tun_config:")},
  };
  for (const auto& c : cases) {
    TestDaemon daemon;
    for (const auto& k : c.knobs) daemon.knob(k[0], k[1], k[2]);
    Client client = daemon.connect();
    EXPECT_EQ(client.exchange(line_of(c.request)), c.reply) << c.name;
    EXPECT_EQ(client.exchange(R"({"cmd":"status"})"), kIdle) << c.name;
    EXPECT_TRUE(daemon.sing_box_runs().empty()) << c.name;
    const bool written = std::filesystem::exists(daemon.helper_dir() / "tun.json");
    EXPECT_EQ(written, c.knobs.size() == 1 && c.knobs[0][0] == "sing-box") << c.name;
  }
}

TEST_F(HelperDaemon, StartSucceedsWithWhatIsNotAConflict) {
  daemon_.knob("scutil", "vpn-disconnected");
  daemon_.knob("networksetup", "hardware-ports",
               "Thunderbolt Bridge\tbridge0\t36:8f:42:7b:1c:00\n"
               "Wi-Fi\ten0\t3c:a6:f6:12:8e:4b\n"
               "USB 10/100/1000 LAN\ten7\t00:e0:4c:68:01:02\n");
  daemon_.knob("route", "default-routes", "en7\n");  // no gateway line: still the interface
  Client c = daemon_.connect();
  EXPECT_EQ(c.exchange(line_of(start_request(false))), kOk);
  EXPECT_EQ(Json::parse(pavrin::testing::slurp(daemon_.helper_dir() /
                                               "tun.json"))["route"]["default_interface"],
            "en7");
}

TEST_F(HelperDaemon, ASingBoxThatExitsEarlyFailsTheStart) {
  Client owner = daemon_.connect();
  EXPECT_EQ(owner.exchange(line_of(start_request(false))), kOk);
  const pid_t first = daemon_.sing_box_runs().at(0);

  daemon_.knob("sing-box", "exit-after-ms", "0");
  EXPECT_EQ(owner.exchange(line_of(start_request(false))), failure("tun_start_failed"));
  EXPECT_TRUE(daemon_.sing_box_stopped(first));  // the earlier tunnel ended in this start
  EXPECT_EQ(owner.exchange(R"({"cmd":"status"})"), kIdle);

  // A later start elsewhere is not stopped when this connection ends.
  daemon_.remove_knob("sing-box", "exit-after-ms");
  Client other = daemon_.connect();
  EXPECT_EQ(other.exchange(line_of(start_request(false))), kOk);
  close_and_wait_served(daemon_, owner);
  EXPECT_EQ(status_of(daemon_), kRunning);
}

TEST_F(HelperDaemon, AnExitedTunnelReportsNotRunningUntilStopped) {
  daemon_.knob("sing-box", "exit-after-ms", "1500");
  Client owner = daemon_.connect();
  EXPECT_EQ(owner.exchange(line_of(start_request(true))), kOk);
  EXPECT_TRUE(eventually(
      [&] {
        return owner.exchange(R"({"cmd":"status"})") ==
               R"({"kill_switch":true,"ok":true,"running":false})"
               "\n";
      },
      std::chrono::seconds(15)));
  EXPECT_EQ(owner.exchange(R"({"cmd":"stop"})"), kOk);
  EXPECT_EQ(owner.exchange(R"({"cmd":"status"})"), kIdle);
}

TEST_F(HelperDaemon, ASingBoxThatIgnoresSigtermIsKilled) {
  daemon_.knob("sing-box", "ignore-sigterm");
  Client c = daemon_.connect();
  EXPECT_EQ(c.exchange(line_of(start_request(false))), kOk);
  const pid_t pid = daemon_.sing_box_runs().at(0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.exchange(R"({"cmd":"stop"})"), kOk);
  // It was given its 30 polls after the SIGTERM, then killed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
  EXPECT_FALSE(daemon_.sing_box_stopped(pid));  // it never saw a SIGTERM it acted on
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(c.exchange(R"({"cmd":"status"})"), kIdle);
}

TEST_F(HelperDaemon, APlantedSymlinkAtTheConfigurationIsNotFollowed) {
  const auto target = daemon_.helper_dir().parent_path() / "elsewhere";
  pavrin::testing::write_file(target, "keep");
  std::filesystem::create_symlink(target, daemon_.helper_dir() / "tun.json");
  Client c = daemon_.connect();
  EXPECT_EQ(c.exchange(line_of(start_request(false))), failure(os_error_text(ELOOP)));
  EXPECT_EQ(pavrin::testing::slurp(target), "keep");
  EXPECT_TRUE(daemon_.sing_box_calls().empty());
}

TEST_F(HelperDaemon, AMissingSingBoxIsAnOperatingSystemError) {
  std::filesystem::remove(daemon_.helper_dir() / "sing-box");
  Client c = daemon_.connect();
  EXPECT_EQ(c.exchange(line_of(start_request(false))), failure(os_error_text(ENOENT)));
  EXPECT_EQ(c.exchange(R"({"cmd":"status"})"), kIdle);
}

TEST_F(HelperDaemon, SigtermStopsTheTunnelAndRemovesTheSocket) {
  Client owner = daemon_.connect();
  EXPECT_EQ(owner.exchange(line_of(start_request(true))), kOk);
  const pid_t pid = daemon_.sing_box_runs().at(0);
  const std::string socket = daemon_.socket_path();
  EXPECT_EQ(daemon_.stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_TRUE(daemon_.sing_box_stopped(pid));
}

}  // namespace
}  // namespace pavrin::helper
