// Connecting one server and disconnecting, end to end in mode "proxy": the real engine, the
// stand-in core, SOCKS5 "VPN servers", a loopback HTTPS site and the networksetup stand-in.

#include <sys/socket.h>

#include <functional>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "core/ports.h"
#include "engine/connect_server.h"
#include "engine_fixture.h"

namespace pavrin {
namespace {

using namespace std::chrono_literals;
using testing::EngineTest;
using testing::eventually;
using testing::TestServer;

class ConnectServerTest : public EngineTest {
 protected:
  // Starts a connect as a task of its own; its answer comes later.
  std::future<std::optional<std::string>> connect_in_background(std::string server_id) {
    return asio::co_spawn(
        runtime_.executor(),
        connect_with_failover(app(), std::move(server_id), std::nullopt, {}, false),
        asio::use_future);
  }
  // Waits until the running attempt has recorded its core's process id.
  bool core_starting() {
    return eventually([&] { return inner()->core_pid.has_value(); }, 20s, 2ms);
  }
  static std::optional<std::string> answer(std::future<std::optional<std::string>>& f) {
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
    return f.get();
  }
  // What networksetup reports for one service.
  Service service(const std::string& name) { return read_service_proxy(mac_.root(), name); }
};

TEST_F(ConnectServerTest, ProxyModeCarriesTrafficAndDisconnectGivesTheMacBack) {
  subscribe({{.id = "de1"}});
  const ProxyBackup users = snapshot_system_proxy(mac_.root());

  const Settings configured = inner()->settings;
  EXPECT_EQ(connect("de1"), std::nullopt);

  const ConnectionState c = conn();
  EXPECT_EQ(c.status, ConnStatus::on);
  EXPECT_EQ(c.server_id, "de1");
  EXPECT_FALSE(c.proxy.has_value());  // the proxy reads back as ours
  ASSERT_TRUE(c.since.has_value());
  EXPECT_EQ(*c.since % 1000, 0u);
  const auto ports = core_ports();
  ASSERT_TRUE(ports.has_value());
  // The configured ports were free, so the core got them.
  EXPECT_EQ(ports->socks, configured.socks_port);
  EXPECT_EQ(ports->http, configured.http_port);
  EXPECT_TRUE(logged("connecting to Server de1 (SOCKS)"));
  EXPECT_TRUE(logged("connected (socks 127.0.0.1:" + std::to_string(ports->socks) +
                     ", http 127.0.0.1:" + std::to_string(ports->http) + ")"));
  const auto statuses = published_statuses();
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses.front(), "connecting");
  EXPECT_EQ(statuses.back(), "on");

  // Every active service points its web and secure web proxy at the core's HTTP port.
  for (const std::string name : {"Wi-Fi", "Ethernet"}) {
    const Service s = service(name);
    EXPECT_EQ(s.web, (ProxySetting{true, "127.0.0.1", ports->http, false})) << name;
    EXPECT_EQ(s.secure, (ProxySetting{true, "127.0.0.1", ports->http, false})) << name;
  }
  // The user's settings are on disk before they changed, and the mark says whose proxy it is.
  EXPECT_EQ(proxy_backup_from_json(settings_file()["proxy_backup"]).value(), users);
  EXPECT_EQ(settings_file()["last_server"], "de1");
  EXPECT_TRUE(inner()->proxy_marked);
  EXPECT_EQ(inner()->proxy_port, ports->http);

  // A request through that port reaches the site over the VPN server.
  const testing::FetchResult got = fetch_site(ports->http);
  EXPECT_EQ(got.code, CURLE_OK) << curl_easy_strerror(got.code);
  EXPECT_EQ(got.body, testing::kSiteText);
  const auto targets = vpns_["de1"]->targets();
  ASSERT_GE(targets.size(), 2u);  // the probe, then the site
  EXPECT_EQ(targets.front().host, "probe.localhost");
  EXPECT_EQ(targets.back().port, site_.port());

  stop_connection(app());
  EXPECT_EQ(conn(), ConnectionState{});
  EXPECT_EQ(proxy_backup_to_json(snapshot_system_proxy(mac_.root())), proxy_backup_to_json(users));
  EXPECT_TRUE(settings_file()["proxy_backup"].is_null());
  EXPECT_FALSE(inner()->core.has_value());
  EXPECT_TRUE(logged("disconnected"));
  EXPECT_TRUE(logged("system proxy: previous macOS proxy settings restored"));
  EXPECT_EQ(published_statuses().back(), "off");
  expect_no_core_left();
}

TEST_F(ConnectServerTest, ADeadServerLeavesTheSystemProxyUntouched) {
  subscribe({{.id = "de1", .dead = true}});
  mac_.forget_calls();

  EXPECT_EQ(connect("de1"), "server_unreachable");

  EXPECT_TRUE(mac_.writes().empty());
  EXPECT_TRUE(settings_file()["proxy_backup"].is_null());
  EXPECT_TRUE(
      logged("server did not answer; system proxy left unchanged (it is set only after the server "
             "answers)"));
  EXPECT_EQ(count_logged("connection probe: "), 1u);
  EXPECT_EQ(count_logged("connection probe retry: "), 1u);
  EXPECT_TRUE(logged("Server de1 (SOCKS) failed: server_unreachable"));
  EXPECT_EQ(conn().status, ConnStatus::error);
  EXPECT_EQ(conn().error, "server_unreachable");
  expect_no_core_left();
  EXPECT_FALSE(inner()->core_pid.has_value());
}

// Failures of the core itself, each before the server is asked.
TEST_F(ConnectServerTest, CoreFailuresEndTheAttemptWithTheirCode) {
  struct Case {
    const char* knob;
    const char* error;
  };
  for (const Case& c :
       {Case{"exit-at-once", "core_exited"}, Case{"never-listen", "core_timeout"}}) {
    SCOPED_TRACE(c.knob);
    const bool exits = std::string(c.error) == "core_exited";
    Timings timings = testing::test_timings();
    // A minute of listening rounds: run to their end they give "core_timeout", so only
    // noticing the exit gives "core_exited".
    if (exits) timings.listen_rounds = 6000;
    use_timings(timings);
    subscribe({{.id = "de1"}});
    xray_knob(c.knob);
    EXPECT_EQ(connect("de1"), c.error);
    EXPECT_EQ(conn().error, c.error);
    EXPECT_TRUE(vpns_["de1"]->targets().empty());
    std::filesystem::remove(mac_.state_dir() / "xray" / c.knob);
    expect_no_core_left();
    EXPECT_FALSE(inner()->core_pid.has_value());
  }
}

// Another program takes a port chosen for the core just before the core binds it.
TEST_F(ConnectServerTest, APortTakenBeforeTheCoreBindsItGetsFreshPorts) {
  const std::string restart =
      "core: a port chosen for it was taken meanwhile; starting it on fresh ports";
  struct Case {
    const char* taken_starts;
    std::optional<std::string> error;
    std::size_t cores;
  };
  for (const Case& c : {Case{"2", std::nullopt, 3}, Case{"3", "core_exited", 3}}) {
    SCOPED_TRACE(c.taken_starts);
    subscribe({{.id = "de1"}});
    std::filesystem::remove_all(mac_.state_dir() / "xray" / "runs");
    mark_log();
    xray_knob("port-taken", c.taken_starts);

    EXPECT_EQ(connect("de1"), c.error);

    EXPECT_EQ(cores().size(), c.cores);
    const auto lines = app_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), restart), 2)
        << ::testing::PrintToString(lines);
    if (!c.error) {
      EXPECT_EQ(conn().status, ConnStatus::on);
      EXPECT_FALSE(vpns_["de1"]->targets().empty()) << "the server answered through the core";
      stop_connection(app());
    } else {
      EXPECT_EQ(conn().error, c.error);
    }
    std::filesystem::remove(mac_.state_dir() / "xray" / "port-taken");
    expect_no_core_left();
  }
}

TEST_F(ConnectServerTest, BusyOrEqualConfiguredPortsGiveTheCoreFreeOnes) {
  subscribe({{.id = "de1"}});
  // Another program holds the configured SOCKS port for the whole wait.
  const auto held = LoopbackPortSequence(10).bind_loopback_ephemeral();
  ASSERT_TRUE(held.has_value());
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(held->get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::listen(held->get(), 4), 0);
  const std::uint16_t held_port = ntohs(addr.sin_port);
  {
    auto in = inner();
    in->settings.socks_port = held_port;
    in->settings.http_port = held_port;  // equal to the SOCKS port as well
  }
  EXPECT_EQ(connect("de1"), std::nullopt);
  const auto ports = core_ports();
  ASSERT_TRUE(ports.has_value());
  EXPECT_NE(ports->socks, held_port);
  EXPECT_NE(ports->http, held_port);
  EXPECT_NE(ports->http, ports->socks);
  EXPECT_TRUE(logged("connected (socks 127.0.0.1:" + std::to_string(ports->socks) +
                     ", http 127.0.0.1:" + std::to_string(ports->http) + ")"));
  EXPECT_EQ(fetch_site(ports->http).body, testing::kSiteText);
}

TEST_F(ConnectServerTest, ASecondConnectSupersedesTheFirst) {
  subscribe({{.id = "de1"}, {.id = "de2"}});
  // The first core never listens; the second starts normally.
  xray_knob("never-listen");
  auto first = connect_in_background("de1");
  ASSERT_TRUE(core_starting());
  const auto first_core = inner()->core_pid;
  std::filesystem::remove(mac_.state_dir() / "xray" / "never-listen");

  EXPECT_EQ(connect("de2"), std::nullopt);
  EXPECT_EQ(answer(first), std::nullopt);  // superseded: quiet

  EXPECT_EQ(conn().status, ConnStatus::on);
  EXPECT_EQ(conn().server_id, "de2");
  EXPECT_EQ(count_logged("connected ("), 1u);
  errno = 0;
  EXPECT_EQ(::kill(static_cast<pid_t>(*first_core), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// A disconnect during each wait of an attempt ends it quietly, with nothing left behind.
TEST_F(ConnectServerTest, ADisconnectDuringAnAttemptEndsItQuietly) {
  enum class Wait { listen, probe };
  for (const Wait wait : {Wait::listen, Wait::probe}) {
    SCOPED_TRACE(wait == Wait::listen ? "the core's listen wait" : "the probe");
    subscribe({{.id = "de1"}});
    const ProxyBackup users = snapshot_system_proxy(mac_.root());
    // Hold the attempt in that wait: a core that never listens, or a slow VPN server.
    if (wait == Wait::listen) xray_knob("never-listen");
    if (wait == Wait::probe) vpns_["de1"]->set_answer_delay(1500ms);
    auto attempt = connect_in_background("de1");
    if (wait == Wait::listen) {
      ASSERT_TRUE(core_starting());
    } else {
      ASSERT_TRUE(eventually([&] { return !vpns_["de1"]->targets().empty(); }, 20s, 2ms));
    }

    stop_connection(app());
    EXPECT_EQ(answer(attempt), std::nullopt);

    EXPECT_EQ(conn(), ConnectionState{});
    EXPECT_EQ(count_logged("connected ("), 0u);
    EXPECT_EQ(proxy_backup_to_json(snapshot_system_proxy(mac_.root())),
              proxy_backup_to_json(users));
    EXPECT_FALSE(inner()->core.has_value());
    EXPECT_FALSE(inner()->core_pid.has_value());
    expect_no_core_left();
    std::filesystem::remove(mac_.state_dir() / "xray" / "never-listen");
  }
}

// The stand-in tree with a networksetup that holds its first proxy write until released, so
// that a disconnect can land while an attempt sets the system proxy.
class HeldProxyWrite {
 public:
  HeldProxyWrite() {
    const std::filesystem::path real = SystemRoot::built_in().root();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(real)) {
      const auto target = root_.path() / std::filesystem::relative(entry.path(), real);
      if (entry.is_directory()) {
        std::filesystem::create_directories(target);
      } else {
        std::filesystem::create_symlink(entry.path(), target);
      }
    }
    const auto tool = root_.path() / "usr/sbin/networksetup";
    std::filesystem::remove(tool);
    const std::string hold = (root_ / "hold").string();
    testing::write_file(tool,
                        "#!/bin/sh\n"
                        "if [ \"$1\" = -setwebproxy ] && mkdir '" +
                            hold +
                            ".once' 2>/dev/null; then\n"
                            "  touch '" +
                            hold +
                            ".reached'\n"
                            "  while [ -e '" +
                            hold +
                            "' ]; do sleep 0.01; done\n"
                            "fi\n"
                            "exec '" +
                            (real / "usr/sbin/networksetup").string() + "' \"$@\"\n");
    std::filesystem::permissions(tool, std::filesystem::perms(0755));
    testing::write_file(root_ / "hold", "");
  }
  [[nodiscard]] SystemRoot root() const { return SystemRoot(root_.path()); }
  [[nodiscard]] bool reached() const { return std::filesystem::exists(root_ / "hold.reached"); }
  void release() const { std::filesystem::remove(root_ / "hold"); }

 private:
  testing::TempDir root_;
};

TEST_F(ConnectServerTest, AProxySetAfterADisconnectIsGivenBack) {
  HeldProxyWrite held;
  use_system_root(held.root());
  subscribe({{.id = "de1"}});
  const ProxyBackup users = snapshot_system_proxy(mac_.root());
  auto attempt = connect_in_background("de1");
  ASSERT_TRUE(eventually([&] { return held.reached(); }, 30s, 2ms));

  // The disconnect waits for the set under way, then gives back what it wrote.
  auto stopping = std::async(std::launch::async, [this] { stop_connection(app()); });
  ASSERT_TRUE(eventually([&] { return conn().status == ConnStatus::off; }, 30s, 2ms));
  held.release();
  EXPECT_EQ(answer(attempt), std::nullopt);
  EXPECT_EQ(stopping.wait_for(60s), std::future_status::ready);

  EXPECT_EQ(conn(), ConnectionState{});
  EXPECT_EQ(count_logged("connected ("), 0u);
  EXPECT_EQ(proxy_backup_to_json(snapshot_system_proxy(mac_.root())), proxy_backup_to_json(users));
  EXPECT_TRUE(settings_file()["proxy_backup"].is_null());
  EXPECT_FALSE(inner()->proxy_marked);
  expect_no_core_left();
}

}  // namespace
}  // namespace pavrin
