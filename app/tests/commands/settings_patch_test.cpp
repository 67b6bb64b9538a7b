// Settings changes on a running system: the reconnect after a routing change, the kill switch
// of an open tunnel over its lease, lifting a kill-switch block, the language's lookups.

#include "commands/settings_patch.h"

#include <future>

#include "pavrin/testing/eventually.h"
#include "pavrin/testing/gate.h"
#include "settings_fixture.h"
#include "support/fake_helper.h"

namespace pavrin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeHelper;
using testing::SettingsTest;

class SettingsPatchTest : public SettingsTest {
 protected:
  Result<Json> patch(const Json& p) { return apply_settings_patch(app(), p); }
  std::uint64_t generation() { return inner()->generation; }
  // The reconnect that a patch started has ended with the connection up again.
  bool reconnected_after(std::uint64_t generation) {
    return eventually(
        [&] {
          auto in = inner();
          return in->generation > generation && in->conn.status == ConnStatus::on;
        },
        60s, 5ms);
  }
};

TEST_F(SettingsPatchTest, RoutingChangesWhileConnectedReconnectToTheSameServer) {
  subscribe({{.id = "de1"}, {.id = "de2"}});
  struct Case {
    Json patch;
    bool reconnects;
  };
  const Case cases[] = {
      {{{"route_direct", {"example.com"}}}, true},
      {{{"route_proxy", {"geosite:example"}}}, true},
      {{{"route_direct", {"example.com"}}}, false},  // unchanged
      {{{"favorites", {"DE"}}, {"auto_failover", false}}, false},
      {{{"socks_port", 1}}, false},  // the next connect's; the running core keeps its port
      {{{"app_routes", {{"enabled", false}, {"mode", "bypass"}, {"entries", Json::array()}}}},
       false},
  };
  ASSERT_EQ(connect("de2"), std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch.dump());
    const std::uint64_t before = generation();
    const std::size_t cores_before = cores().size();
    ASSERT_TRUE(patch(c.patch).ok());
    if (c.reconnects) {
      ASSERT_TRUE(reconnected_after(before));
      EXPECT_EQ(conn().server_id, "de2");
      EXPECT_EQ(cores().size(), cores_before + 1);
    } else {
      EXPECT_EQ(generation(), before);
      EXPECT_EQ(conn().status, ConnStatus::on);
    }
  }
  EXPECT_EQ(count_logged("connecting to Server de2"), 3u);
}

// The attempt copied the settings when it started; a change that comes while it waits for
// the server is made good once it is up.
TEST_F(SettingsPatchTest, ARoutingChangeWhileConnectingReconnectsOnceUp) {
  subscribe({{.id = "de1"}});
  testing::Gate probe;
  on_probe([&] { (void)probe.wait_open(); });
  auto connected = std::async(std::launch::async, [&] { return connect("de1"); });
  testing::GateOpener release(probe);
  ASSERT_TRUE(probe.wait_for_waiters()) << "the attempt's probe";
  ASSERT_EQ(conn().status, ConnStatus::connecting);
  ASSERT_TRUE(patch({{"route_direct", {"example.com"}}}).ok());
  const std::uint64_t attempt = generation();
  probe.open();
  ASSERT_EQ(connected.get(), std::nullopt);
  ASSERT_TRUE(reconnected_after(attempt));
  EXPECT_EQ(conn().server_id, "de1");
  EXPECT_EQ(cores().size(), 2u);
}

TEST_F(SettingsPatchTest, RoutingChangesWhileDisconnectedAreOnlyStored) {
  subscribe({{.id = "de1"}});
  ASSERT_TRUE(patch({{"route_direct", {"example.com"}}, {"mode", "tun"}}).ok());
  EXPECT_EQ(generation(), 0u);
  EXPECT_EQ(settings_file()["route_direct"], Json::array({"example.com"}));
  EXPECT_EQ(settings_file()["mode"], "tun");
  EXPECT_TRUE(cores().empty());
}

// The connection's own lookup, asked in the old language, answers after the change.
TEST_F(SettingsPatchTest, AnExitAnsweredInTheOldLanguageIsAskedAgainInTheNew) {
  subscribe({{.id = "de1"}});
  inner()->settings.lang = "ru";
  hold_answers_in("ru");
  ASSERT_EQ(connect("de1"), std::nullopt);
  ASSERT_TRUE(eventually([&] { return geo_requests() >= 1; }, 30s, 5ms));
  ASSERT_TRUE(patch({{"lang", "en"}}).ok());
  ASSERT_TRUE(eventually([&] { return inner()->conn.exit.has_value(); }, 30s, 5ms));
  EXPECT_EQ(inner()->conn.exit->city, "Berlin");
  const std::size_t asked = geo_requests();
  hold_answers_in("");
  // Once the held answer is in, it is asked again in English; the exit stays English.
  ASSERT_TRUE(eventually([&] { return geo_requests() > asked; }, 30s, 5ms));
  EXPECT_EQ(inner()->conn.exit->city, "Berlin");
}

TEST_F(SettingsPatchTest, ALanguageChangeLooksHomeAndExitUpInTheNewLanguage) {
  subscribe({{.id = "de1"}});
  inner()->settings.lang = "ru";
  ASSERT_EQ(connect("de1"), std::nullopt);
  const std::uint16_t geo_port = geo_.port();

  ASSERT_TRUE(patch({{"lang", "en"}}).ok());
  ASSERT_TRUE(eventually(
      [&] {
        auto in = inner();
        return in->home && in->home->city == "Berlin" && in->conn.exit &&
               in->conn.exit->city == "Berlin";
      },
      30s, 5ms));
  // The exit went through the connection, the home did not.
  const auto targets = vpns_["de1"]->targets();
  EXPECT_TRUE(std::any_of(targets.begin(), targets.end(),
                          [&](const auto& t) { return t.port == geo_port; }));
  EXPECT_GE(geo_requests(), 2u);
  EXPECT_EQ(desktop_.emitted("state").back().payload["settings"]["lang"], "en");

  // The same language again looks nothing up.
  ASSERT_TRUE(eventually([&] { return geo_requests() >= 2; }, 10s, 5ms));
  const std::size_t asked = geo_requests();
  ASSERT_TRUE(patch({{"lang", "en"}}).ok());
  ASSERT_TRUE(patch({{"lang", "ru"}}).ok());
  ASSERT_TRUE(eventually([&] { return inner()->home->city == "Берлин"; }, 30s, 5ms));
  EXPECT_GE(geo_requests(), asked + 1);
}

// A tunnel held over a scripted helper socket: the start that opened it, then what the
// patches send over the same connection.
class KillSwitchPatchTest : public SettingsPatchTest {
 protected:
  void hold_tunnel(bool kill_switch) {
    use_helper_folder(folder_.path());
    TunStartRequest request;
    request.socks_port = 17808;
    request.kill_switch = kill_switch;
    request.direct_domains = {"a.vpn.example"};
    request.app_routes = sanitize_app_routes(default_app_routes()).value();
    std::optional<TunSession> none;
    auto session = start_tun_via_helper(state_->helper, none, request);
    ASSERT_TRUE(session.ok()) << session.error();
    auto in = inner();
    in->settings.mode = "tun";
    in->settings.kill_switch = kill_switch;
    in->conn.status = ConnStatus::on;
    in->conn.server_id = "de1";
    in->tun_session = std::move(*session);
    request_ = request;
  }
  static std::string line(TunStartRequest request, bool kill_switch) {
    request.kill_switch = kill_switch;
    return start_request_json(request).dump() + "\n";
  }

  testing::TempDir folder_;
  TunStartRequest request_;
};

TEST_F(KillSwitchPatchTest, TheKillSwitchOfAnOpenTunnelGoesOverTheLease) {
  const std::string ok = "{\"ok\":true}\n";
  FakeHelper fake(helper_socket_in(folder_.path()),
                  {{ok, ok, "{\"ok\":false,\"error\":\"service_busy\"}\n"}});
  hold_tunnel(false);

  auto on = patch({{"kill_switch", true}});
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_EQ((*on)["settings"]["kill_switch"], true);
  EXPECT_EQ(inner()->tun_session->request.kill_switch, true);
  EXPECT_EQ(settings_file()["kill_switch"], true);
  EXPECT_EQ(generation(), 0u);  // no reconnect: the tunnel switched in place

  // The helper refuses: the patch changes nothing, the tunnel keeps its setting.
  const std::string file = testing::slurp(dir_ / "settings.json");
  const std::size_t published = desktop_.emitted("state").size();
  auto off = patch({{"kill_switch", false}, {"lang", "en"}});
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error(), "service_busy");
  EXPECT_TRUE(inner()->settings.kill_switch);
  EXPECT_NE(inner()->settings.lang, "en");
  EXPECT_EQ(inner()->tun_session->request.kill_switch, true);
  EXPECT_EQ(testing::slurp(dir_ / "settings.json"), file);
  EXPECT_EQ(desktop_.emitted("state").size(), published);

  // Without a change of the kill switch nothing is sent.
  ASSERT_TRUE(patch({{"kill_switch", true}}).ok());

  inner()->tun_session.reset();
  const auto received = fake.received();
  ASSERT_EQ(received.size(), 1u);  // one connection: the lease
  EXPECT_EQ(received[0], (std::vector<std::string>{line(request_, false), line(request_, true),
                                                   line(request_, false)}));
}

TEST_F(KillSwitchPatchTest, WithoutATunnelTheKillSwitchIsOnlyStored) {
  use_helper_folder(folder_.path());
  FakeHelper fake(helper_socket_in(folder_.path()), {});
  inner()->settings.mode = "tun";
  ASSERT_TRUE(patch({{"kill_switch", true}}).ok());
  EXPECT_TRUE(inner()->settings.kill_switch);
  EXPECT_TRUE(fake.received().empty());
}

// A block in force (the tunnel let go of, the kill switch holding the traffic) and the patches
// that lift it or keep it.
TEST_F(KillSwitchPatchTest, PatchesThatLiftOrKeepABlock) {
  struct Case {
    Json patch;
    bool lifted;
  };
  const Case cases[] = {
      {{{"kill_switch", false}}, true},
      {{{"mode", "proxy"}}, true},
      {{{"kill_switch", true}}, false},
      {{{"lang", "en"}, {"favorites", {"DE"}}}, false},
  };
  const std::string ok = "{\"ok\":true}\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch.dump());
    use_helper_folder(folder_.path());
    mark_log();
    {
      FakeHelper fake(helper_socket_in(folder_.path()), {{ok}});
      {
        auto in = inner();
        in->settings.mode = "tun";
        in->settings.kill_switch = true;
        in->kill_switch_block = true;
        in->conn = ConnectionState{};
        in->conn.status = ConnStatus::error;
        in->conn.server_id = "de1";
        in->conn.error = "server_unreachable";
        in->conn.blocked = true;
      }
      ASSERT_TRUE(patch(c.patch).ok());
      const auto received = fake.received();
      if (c.lifted) {
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0], std::vector<std::string>{"{\"cmd\":\"stop\"}\n"});
        EXPECT_EQ(conn(), ConnectionState{});
        EXPECT_FALSE(inner()->kill_switch_block);
        EXPECT_EQ(app_lines(), std::vector<std::string>{"kill switch block lifted in settings"});
        EXPECT_EQ(desktop_.emitted("state").back().payload["conn"]["status"], "off");
      } else {
        EXPECT_TRUE(received.empty());
        EXPECT_TRUE(conn().blocked);
        EXPECT_TRUE(inner()->kill_switch_block);
        EXPECT_TRUE(app_lines().empty());
      }
    }
  }
}

TEST_F(KillSwitchPatchTest, AFailedStopStillLiftsTheBlock) {
  use_helper_folder(folder_.path());  // nobody listens
  {
    auto in = inner();
    in->settings.mode = "tun";
    in->settings.kill_switch = true;
    in->kill_switch_block = true;
    in->conn.status = ConnStatus::error;
    in->conn.blocked = true;
  }
  ASSERT_TRUE(patch({{"kill_switch", false}}).ok());
  EXPECT_FALSE(inner()->kill_switch_block);
  EXPECT_FALSE(conn().blocked);
  EXPECT_TRUE(logged("kill switch block lifted in settings"));
}

TEST_F(SettingsPatchTest, AnInvalidPatchLeavesTheFileAsItWas) {
  inner()->settings.lang = "ru";
  save_settings(app());
  const std::string file = testing::slurp(dir_ / "settings.json");
  for (const Json& p :
       {Json{{"socks_port", "x"}}, Json{{"kill_switch", 1}},
        Json{{"app_routes", {{"enabled", true}, {"mode", "only"}, {"entries", Json::array()}}}}}) {
    SCOPED_TRACE(p.dump());
    auto answer = patch(p);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(),
              p.contains("socks_port")    ? settings_from_json(Json{{"socks_port", "x"}}).error()
              : p.contains("kill_switch") ? settings_from_json(Json{{"kill_switch", 1}}).error()
                                          : "app_routes: select at least one application");
    EXPECT_EQ(testing::slurp(dir_ / "settings.json"), file);
  }
  EXPECT_TRUE(desktop_.emitted("state").empty());
}

// An app-routes value the sanitizer refuses, stored by another version or by hand: the start
// resets it alone and says so, and a patch of another key applies. One already in the live
// settings refuses only a patch that gives app_routes.
TEST_F(SettingsPatchTest, ARefusedStoredAppRoutesHoldsUpNoPatchOfAnotherKey) {
  const Json refused[] = {5, Json::array({Json::array({Json::array()})}),
                          Json{{"enabled", true}, {"mode", "only"}, {"entries", Json::array()}}};
  for (const Json& bad : refused) {
    SCOPED_TRACE(bad.dump());
    Json stored = settings_to_json(default_settings());
    stored["lang"] = "en";
    stored["app_routes"] = bad;
    testing::write_file(dir_ / "settings.json", stored.dump(2));
    const SettingsFile start = read_settings_file(dir_.path());
    ASSERT_TRUE(start.notice.has_value());
    EXPECT_NE(start.notice->find("reset to the default: app_routes (app_routes: "),
              std::string::npos)
        << *start.notice;
    inner()->settings = start.settings;

    auto answer = patch(Json{{"notifications", false}});
    ASSERT_TRUE(answer.ok()) << answer.error();
    const Settings saved = load_settings_file(dir_.path());
    EXPECT_FALSE(saved.notifications);
    EXPECT_EQ(saved.lang, "en");
    EXPECT_EQ(saved.app_routes, default_app_routes());

    inner()->settings.app_routes = bad;
    answer = patch(Json{{"notifications", true}});
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_TRUE(inner()->settings.notifications);
    EXPECT_FALSE(patch(Json{{"app_routes", bad}}).ok());
    EXPECT_TRUE(patch(Json{{"app_routes", default_app_routes()}}).ok());
  }
}

}  // namespace
}  // namespace pavrin
