// Settings changes over a tunnel, as the desktop application makes them: the engine in a child
// running as an unprivileged test user, the real `pavrin-helper daemon` running as root.

#include "commands/settings_patch.h"

#include "engine/tun_user_fixture.h"
#include "pavrin/testing/eventually.h"

namespace pavrin {
namespace {

using namespace std::chrono_literals;
using helper::testing::TestDaemon;
using testing::ChildEngine;
using testing::eventually;
using testing::TunScenarios;

// "ok", or the patch's error.
std::string apply(ChildEngine& e, const Json& patch) {
  auto answer = apply_settings_patch(e.app(), patch);
  return answer ? "ok" : answer.error();
}

// The reconnect that the last patch started is up.
bool reconnected_after(ChildEngine& e, std::uint64_t generation) {
  return eventually(
      [&] {
        auto in = e.inner();
        return in->generation > generation && in->conn.status == ConnStatus::on;
      },
      60s, 5ms);
}

// The scenarios, run by the child as the test user; each fills `r` with what it saw.
void scenario_switch_modes(ChildEngine& e, Json& r, [[maybe_unused]] const Json& extra) {
  const Json users = e.system_proxy();
  r["connect"] = e.connect("de1");
  r["proxy_set"] = e.system_proxy() != users;

  // "proxy" -> "tun": the same server again, now through the helper's tunnel.
  std::uint64_t generation = e.inner()->generation;
  r["to_tun"] = apply(e, {{"mode", "tun"}});
  r["tun_up"] = reconnected_after(e, generation);
  r["tun_held"] = e.holds_session();
  r["tun_server"] = e.conn().server_id.value_or("");
  r["tun_status"] = e.helper_status_text();
  r["given_back"] = e.system_proxy() == users;

  // "tun" -> "proxy": the tunnel is closed and the system proxy set again.
  generation = e.inner()->generation;
  r["to_proxy"] = apply(e, {{"mode", "proxy"}});
  r["proxy_up"] = reconnected_after(e, generation);
  r["proxy_held"] = e.holds_session();
  r["proxy_status"] = e.helper_status_text();
  r["proxy_set_again"] = e.system_proxy() != users;
  r["closed"] = e.count_logged("[app] tunnel closed");
}

void scenario_kill_switch_setting(ChildEngine& e, Json& r, [[maybe_unused]] const Json& extra) {
  r["connect"] = e.connect("de1");
  const std::uint64_t generation = e.inner()->generation;
  // Switched on over the open tunnel: no reconnect, the helper's tunnel blocks now.
  r["on"] = apply(e, {{"kill_switch", true}});
  r["on_status"] = e.helper_status_text();
  r["same_generation"] = e.inner()->generation == generation;
  {
    auto in = e.inner();
    r["request_kill_switch"] =
        in->tun_session ? Json(in->tun_session->request.kill_switch) : Json("no session");
  }

  // The server goes: the tunnel is let go of and keeps blocking.
  r["failed"] = e.connect("de2");
  r["blocked"] = e.conn().blocked;
  r["kept"] = apply(e, {{"kill_switch", true}, {"favorites", {"DE"}}});
  r["still_blocked"] = e.conn().blocked;
  r["blocked_status"] = e.helper_status_text();

  // Switched off: the block ends and the traffic flows again.
  r["off"] = apply(e, {{"kill_switch", false}});
  r["lifted_status"] = conn_status_text(e.conn().status);
  r["lifted_blocked"] = e.conn().blocked;
  r["off_status"] = e.helper_status_text();
  r["lifted_lines"] = e.count_logged("[app] kill switch block lifted in settings");
}

const TunScenarios kScenarios = {
    {"switch_modes", scenario_switch_modes},
    {"kill_switch_setting", scenario_kill_switch_setting},
};

TEST(SettingsPatchTunChild, Run) {
  testing::run_tun_user_child(kScenarios);
}

using SettingsPatchTunTest = testing::TunUserTest;

std::string folder_of(const TestDaemon& daemon) {
  return std::filesystem::path(daemon.socket_path()).parent_path().string();
}

TEST_F(SettingsPatchTunTest, SwitchingModesWhileConnectedMovesTheTraffic) {
  subscribe({{.id = "de1"}});
  inner()->settings.mode = "proxy";
  TestDaemon daemon;

  const Json o = as_test_user(folder_of(daemon), "switch_modes");
  ASSERT_TRUE(o.is_object()) << o.dump();
  EXPECT_EQ(o["connect"], "ok");
  EXPECT_EQ(o["proxy_set"], true);
  EXPECT_EQ(o["to_tun"], "ok");
  EXPECT_EQ(o["tun_up"], true);
  EXPECT_EQ(o["tun_held"], true);
  EXPECT_EQ(o["tun_server"], "de1");
  EXPECT_EQ(o["tun_status"], R"({"kill_switch":false,"ok":true,"running":true})");
  EXPECT_EQ(o["given_back"], true);
  EXPECT_EQ(o["to_proxy"], "ok");
  EXPECT_EQ(o["proxy_up"], true);
  EXPECT_EQ(o["proxy_held"], false);
  EXPECT_EQ(o["proxy_status"], R"({"kill_switch":false,"ok":true,"running":false})");
  EXPECT_EQ(o["proxy_set_again"], true);
  EXPECT_EQ(o["closed"], 1);
  EXPECT_EQ(settings_file()["mode"], "proxy");
  expect_no_core_left();
}

TEST_F(SettingsPatchTunTest, TheKillSwitchFollowsTheSettingAndItsBlockIsLifted) {
  subscribe({{.id = "de1"}, {.id = "de2", .dead = true}});
  TestDaemon daemon;

  const Json o = as_test_user(folder_of(daemon), "kill_switch_setting");
  ASSERT_TRUE(o.is_object()) << o.dump();
  EXPECT_EQ(o["connect"], "ok");
  EXPECT_EQ(o["on"], "ok");
  EXPECT_EQ(o["on_status"], R"({"kill_switch":true,"ok":true,"running":true})");
  EXPECT_EQ(o["same_generation"], true);
  EXPECT_EQ(o["request_kill_switch"], true);
  EXPECT_EQ(o["failed"], "server_unreachable");
  EXPECT_EQ(o["blocked"], true);
  EXPECT_EQ(o["kept"], "ok");
  EXPECT_EQ(o["still_blocked"], true);
  EXPECT_EQ(o["blocked_status"], R"({"kill_switch":true,"ok":true,"running":true})");
  EXPECT_EQ(o["off"], "ok");
  EXPECT_EQ(o["lifted_status"], "off");
  EXPECT_EQ(o["lifted_blocked"], false);
  EXPECT_EQ(o["off_status"], R"({"kill_switch":false,"ok":true,"running":false})");
  EXPECT_EQ(o["lifted_lines"], 1);
  // The first tunnel ran on through the kill-switch change: the start over the held lease.
  const auto runs = daemon.sing_box_runs();
  ASSERT_FALSE(runs.empty());
  for (const pid_t pid : runs) EXPECT_TRUE(daemon.sing_box_stopped(pid)) << pid;
  expect_no_core_left();
}

}  // namespace
}  // namespace pavrin
