// "reclaim_proxy" through the command table: mode "proxy" against a real connection through
// the stand-in core, mode "tun" with a held lease, both against the networksetup stand-in;
// another program's proxy that comes back at once; a disconnect that overtakes the command.
#include <gtest/gtest.h>
#include <signal.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/commands.h"
#include "commands/reclaim_proxy.h"
#include "engine/connect.h"
#include "engine/engine_fixture.h"

namespace pavrin::testing {
namespace {

class ReclaimProxyTest : public EngineTest {
 protected:
  std::optional<std::pair<bool, std::string>> reclaim() {
    ReplyProbe probe;
    shell::CommandCall c{"main", "reclaim_proxy", Json::object(), probe.reply()};
    EXPECT_TRUE(dispatch_command(app(), c));
    return probe.wait(30s);
  }
  Json reclaimed() {
    auto a = reclaim();
    EXPECT_TRUE(a && a->first) << (a ? a->second : "no answer");
    return a && a->first ? Json::parse(a->second) : Json("no answer");
  }

  // Another program's web proxy on Wi-Fi; the Ethernet service has none.
  void foreign_proxy_only() {
    mac_.set_services(nlohmann::ordered_json::array(
        {active_service("Wi-Fi", {{"web", proxy_entry(true, "proxy.corp", 8080)}}),
         active_service("Ethernet")}));
  }

  std::optional<ProxyInfo> notice() { return inner()->conn.proxy; }
  Json published_proxy() { return desktop_.emitted("state").back().payload["conn"]["proxy"]; }
};

const Json kOk = {{"addr", nullptr}, {"code", nullptr}, {"kind", nullptr}, {"ok", true}};
Json still_foreign(const std::string& addr) {
  return {{"addr", addr}, {"code", nullptr}, {"kind", "foreign"}, {"ok", false}};
}

TEST_F(ReclaimProxyTest, WithoutAConnectionNothingIsTouched) {
  auto a = reclaim();
  ASSERT_TRUE(a && !a->first);
  EXPECT_EQ(Json::parse(a->second), "not_connected");
  EXPECT_TRUE(app_lines().empty());
  EXPECT_TRUE(mac_.writes().empty());
  EXPECT_TRUE(desktop_.emitted("state").empty());
}

TEST_F(ReclaimProxyTest, ProxyModeSetsTheApplicationsProxyAgain) {
  subscribe({{"S1"}});
  ASSERT_EQ(connect("S1"), std::nullopt);
  const std::uint16_t port = inner()->proxy_port;
  ASSERT_NE(port, 0);
  // Another program points the Mac at its own proxy; the monitor noticed.
  foreign_proxy_only();
  inner()->conn.proxy = ProxyInfo{"foreign", "proxy.corp:8080"};
  mark_log();

  EXPECT_EQ(reclaimed(), kOk);
  // The monitor's own checks run beside the command and say what they see: not looked at here.
  std::vector<std::string> lines = app_lines();
  std::erase_if(lines, [](const std::string& l) {
    return l.starts_with("proxy check #") || l.starts_with("system proxy changed: ");
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"user asked to set the system proxy again",
                                             "system proxy set to 127.0.0.1:" +
                                                 std::to_string(port) + ", read back: ok"}));
  EXPECT_EQ(notice(), std::nullopt);
  EXPECT_EQ(published_proxy(), nullptr);
  EXPECT_EQ(system_proxy_status(mac_.root(), port), ProxyStatus::ours());
  EXPECT_EQ(fetch_site(port).body, kSiteText);

  // The other program puts its proxy back at once: the notice stays.
  foreign_proxy_only();
  mac_.knob("reassert", mac_.services_file());
  EXPECT_EQ(reclaimed(), still_foreign("proxy.corp:8080"));
  EXPECT_EQ(notice(), (ProxyInfo{"foreign", "proxy.corp:8080"}));
  EXPECT_EQ(published_proxy(), (Json{{"addr", "proxy.corp:8080"}, {"kind", "foreign"}}));
}

TEST_F(ReclaimProxyTest, TunModeSwitchesAnotherProgramsProxyOff) {
  struct Case {
    const char* name;
    const char* knob;  // networksetup knob, with its text
    const char* knob_text;
    Json answer;
    std::vector<std::string> lines;  // the log, each a prefix
  };
  const Case cases[] = {
      {"switched off",
       nullptr,
       nullptr,
       kOk,
       {"system proxy proxy.corp:8080 of another program switched off by the user"}},
      {"comes back at once",
       "reassert",
       nullptr,
       still_foreign("proxy.corp:8080"),
       {"user asked to switch the system proxy proxy.corp:8080 off, but it is still "
        "proxy.corp:8080"}},
      {"write refused",
       "fail-calls",
       "-setwebproxystate\tWi-Fi\n",
       still_foreign("proxy.corp:8080"),
       {"system proxy write errors: networksetup -setwebproxystate: ",
        "user asked to switch the system proxy proxy.corp:8080 off, but it is still "
        "proxy.corp:8080"}},
  };
  hold_tunnel();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    foreign_proxy_only();
    const ProxyBackup user = snapshot_system_proxy(mac_.root());
    if (c.knob != nullptr) {
      mac_.knob(c.knob, c.knob_text != nullptr ? std::string(c.knob_text) : mac_.services_file());
    }
    {
      auto in = inner();
      in->settings.proxy_backup.reset();
      in->conn.proxy = ProxyInfo{"foreign", "proxy.corp:8080"};
    }
    mark_log();

    EXPECT_EQ(reclaimed(), c.answer);
    const auto lines = app_lines();
    ASSERT_EQ(lines.size(), c.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(c.lines[i])) << lines[i];
    }
    const bool ok = c.answer["ok"].get<bool>();
    const std::optional<ProxyInfo> left =
        ok ? std::nullopt : std::optional<ProxyInfo>(ProxyInfo{"foreign", "proxy.corp:8080"});
    EXPECT_EQ(notice(), left);
    const Json shown = ok ? Json(nullptr) : Json{{"addr", "proxy.corp:8080"}, {"kind", "foreign"}};
    EXPECT_EQ(published_proxy(), shown);
    EXPECT_EQ(system_proxy_description(mac_.root()), ok ? "off" : "proxy.corp:8080");
    // The user's settings are kept before anything is switched off, on disk too.
    EXPECT_EQ(inner()->settings.proxy_backup, user);
    EXPECT_EQ(settings_file()["proxy_backup"]["server"], "proxy.corp:8080");
    if (c.knob != nullptr) mac_.remove_knob(c.knob);
  }
  EXPECT_TRUE(inner()->tun_session.has_value());
}

// "settings.json" cannot be written (on a Mac a full disk; here a folder where its writer puts
// the temporary copy): neither a Connect in mode "proxy" nor the command in mode "tun" changes
// the Mac without the user's backup on disk. Each fails with the save's text, and the start
// after a crash there finds the user's settings as they were.
TEST_F(ReclaimProxyTest, WithoutTheBackupOnDiskNothingIsChanged) {
  subscribe({{"S1"}});
  const std::filesystem::path blocker = dir_.path() / "settings.tmp";
  for (const bool reclaiming : {false, true}) {
    SCOPED_TRACE(reclaiming ? "reclaim_proxy in mode tun" : "Connect in mode proxy");
    if (reclaiming) {
      hold_tunnel();
      foreign_proxy_only();
    }
    const ProxyBackup user = snapshot_system_proxy(mac_.root());
    std::filesystem::create_directory(blocker);
    const Status save = write_settings_text(dir_.path(), "{}");
    ASSERT_FALSE(save.ok()) << "the blocked save";
    mac_.forget_calls();

    std::string error;
    if (reclaiming) {
      const auto answer = reclaim();
      ASSERT_TRUE(answer.has_value()) << "the reclaim's answer";
      EXPECT_FALSE(answer->first);
      error = Json::parse(answer->second).get<std::string>();
    } else {
      error = connect("S1").value_or("connected");
      EXPECT_EQ(conn().status, ConnStatus::error);
    }
    EXPECT_EQ(error, "proxy:" + save.error());
    EXPECT_EQ(mac_.writes(), std::vector<std::string>{});
    EXPECT_EQ(snapshot_system_proxy(mac_.root()), user);
    EXPECT_FALSE(inner()->settings.proxy_backup.has_value());

    // Killed here; the disk has room again at the next start.
    std::filesystem::remove(blocker);
    Settings settings = load_settings_file(dir_.path());
    LogSink log;
    EXPECT_EQ(recover_system_proxy(mac_.root(), settings, dir_.path(), log),
              ProxyRecovery::no_backup);
    EXPECT_EQ(snapshot_system_proxy(mac_.root()), user);
    if (HasFailure()) return;
  }
}

// The command is asked, then a disconnect comes before the write: nothing is written or stored.
TEST_F(ReclaimProxyTest, ADisconnectBeforeTheWriteWins) {
  subscribe({{"S1"}});
  ASSERT_EQ(connect("S1"), std::nullopt);
  const ReclaimStart proxy_mode = read_reclaim_start(*state_);
  hold_tunnel();
  inner()->proxy_marked = false;
  const ReclaimStart tun_mode = read_reclaim_start(*state_);
  inner()->proxy_marked = true;

  stop_connection(app());
  mac_.forget_calls();
  mark_log();
  for (const ReclaimStart& start : {proxy_mode, tun_mode}) {
    auto result = run_on(runtime_, reclaim_proxy_from(app(), start), 30s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "not_connected");
  }
  EXPECT_TRUE(mac_.writes().empty());
  EXPECT_TRUE(app_lines().empty());
  EXPECT_EQ(notice(), std::nullopt);
  EXPECT_FALSE(inner()->settings.proxy_backup.has_value());
}

// The command comes while another operation holds the system proxy's owner with a write: it
// reads the port and the mark in its own turn, after that operation.
class ReclaimBehindAWrite : public ReclaimProxyTest {
 protected:
  std::filesystem::path held_file() const { return mac_.state_dir() / "networksetup" / "held"; }
  void wait_held() {
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(held_file()); }, 30s, 2ms))
        << "the held networksetup call";
  }
  void line_up(std::size_t callers) {
    ASSERT_TRUE(eventually([&] { return state_->proxy_turns.busy() >= callers; }, 30s, 2ms))
        << "callers at the system proxy's owner: " << state_->proxy_turns.busy();
  }
  ReplyProbe probe_;
  void ask_reclaim() {
    shell::CommandCall c{"main", "reclaim_proxy", Json::object(), probe_.reply()};
    ASSERT_TRUE(dispatch_command(app(), c));
  }
};

// Connected on one HTTP port, connecting another server (its core on another port) with its
// set held: the command sets the new connection's port, never the ended core's.
TEST_F(ReclaimBehindAWrite, DuringAReconnectTheNewPortIsSet) {
  subscribe({{"S1"}, {"S2"}});
  std::uint16_t first = 0;
  {
    // The configured port is another program's for the first connection.
    TestSocks5Server taken_port_holder;
    const std::uint16_t configured = inner()->settings.http_port;
    inner()->settings.http_port = taken_port_holder.port();
    ASSERT_EQ(connect("S1"), std::nullopt);
    first = core_ports()->http;
    inner()->settings.http_port = configured;
  }
  ASSERT_NE(first, inner()->settings.http_port);
  mac_.knob("hold-call", "-setwebproxy\tWi-Fi\n");
  auto reconnect =
      asio::co_spawn(runtime_.executor(),
                     connect_with_failover(app(), "S2", std::nullopt, {}, false), asio::use_future);
  wait_held();
  ask_reclaim();
  line_up(2);
  std::filesystem::remove(held_file());
  ASSERT_EQ(reconnect.wait_for(60s), std::future_status::ready) << "the reconnect";
  const auto answer = probe_.wait(30s);
  ASSERT_TRUE(answer.has_value()) << "the reclaim's answer";
  ASSERT_EQ(conn().status, ConnStatus::on);
  const std::uint16_t now = core_ports()->http;
  EXPECT_NE(now, first);
  EXPECT_EQ(system_proxy_status(mac_.root(), now), ProxyStatus::ours())
      << "answer: " << answer->second;
  EXPECT_EQ(fetch_site(now).body, kSiteText);
}

// The core crashed and the teardown's give-back is held: the command asked meanwhile writes
// nothing, and the user's settings come back.
TEST_F(ReclaimBehindAWrite, DuringATeardownNothingIsWritten) {
  subscribe({{"S1"}});
  const ProxyBackup user = snapshot_system_proxy(mac_.root());
  ASSERT_EQ(connect("S1"), std::nullopt);
  mac_.knob("hold-call", "1\n");
  const pid_t core = inner()->core->process.pid();
  ASSERT_EQ(::kill(core, SIGKILL), 0);
  wait_held();
  ask_reclaim();
  line_up(2);
  std::filesystem::remove(held_file());
  const auto answer = probe_.wait(30s);
  ASSERT_TRUE(answer.has_value()) << "the reclaim's answer";
  EXPECT_FALSE(answer->first);
  EXPECT_EQ(Json::parse(answer->second), "not_connected");
  ASSERT_TRUE(eventually([&] { return state_->proxy_turns.idle(); }, 30s, 5ms));
  EXPECT_EQ(conn().status, ConnStatus::error);
  EXPECT_EQ(snapshot_system_proxy(mac_.root()), user);
  EXPECT_TRUE(settings_file()["proxy_backup"].is_null());
}

}  // namespace
}  // namespace pavrin::testing
