// The command dispatcher and the commands that complete at once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "commands/commands.h"
#include "commands/get_logs.h"
#include "engine/connection_stop.h"
#include "engine/tunnel_lease.h"
#include "macos/network.h"
#include "pavrin/testing/file_size_limit.h"
#include "spine_fixture.h"
#include "state/snapshot.h"
#include "store/subscription_file.h"

namespace pavrin::testing {
namespace {

class CommandsTest : public SpineTest {
 protected:
  // Dispatches one call and waits for its answer.
  std::optional<std::pair<bool, std::string>> call(const std::string& name,
                                                   Json args = Json::object(),
                                                   bool* handled = nullptr) {
    ReplyProbe probe;
    shell::CommandCall c{"main", name, std::move(args), probe.reply()};
    const bool h = dispatch_command(app(), c);
    if (handled != nullptr) *handled = h;
    if (!h) return std::nullopt;
    return probe.wait();
  }
  Json value(const std::string& name, Json args = Json::object()) {
    return answer_value(call(name, std::move(args)), name);
  }
  std::string error(const std::string& name, Json args = Json::object()) {
    return answer_error(call(name, std::move(args)), name);
  }
  std::string settings_file() { return slurp(dir_ / "settings.json"); }
};

TEST_F(CommandsTest, NamesMatchExactly) {
  for (const char* name :
       {"Get_state", "get_state ", "get_stat", "", "connect\n", "window:close"}) {
    bool handled = true;
    (void)call(name, Json::object(), &handled);
    EXPECT_FALSE(handled) << name;
  }
  for (const char* name :
       {"get_state", "get_sub_url", "get_logs", "disconnect", "remove_subscription", "set_settings",
        "window_close", "quit_app", "check_for_updates", "add_subscription", "refresh_subscription",
        "connect", "ping_servers", "reclaim_proxy", "install_update", "install_service",
        "choose_application", "list_applications", "application_icons"}) {
    EXPECT_NE(find_command(name), nullptr) << name;
  }
}

TEST_F(CommandsTest, ArgumentErrors) {
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {"set_settings", Json::object(),
       "invalid args `patch` for command `set_settings`: command set_settings missing required "
       "key patch"},
      {"connect",
       {{"serverId", 5}},
       "invalid args `serverId` for command `connect`: invalid type: integer `5`, expected a "
       "string"},
      {"connect",
       {{"serverId", nullptr}, {"group", true}},
       "invalid args `group` for command `connect`: invalid type: boolean `true`, expected a "
       "string"},
      {"add_subscription",
       {{"link", "https://x"}},
       "invalid args `url` for command `add_subscription`: command add_subscription missing "
       "required key url"},
      {"add_subscription", Json::array({"https://x"}),
       "invalid args `url` for command `add_subscription`: command add_subscription missing "
       "required key url"},
      {"list_applications",
       {{"source", 1}},
       "invalid args `source` for command `list_applications`: invalid type: integer `1`, "
       "expected a string"},
      {"application_icons",
       {{"paths", {"/a", 2}}},
       "invalid args `paths` for command `application_icons`: invalid type: integer `2`, "
       "expected a string"},
  };
  for (const Case& c : cases) EXPECT_EQ(error(c.command, c.args), c.error) << c.command;
  EXPECT_TRUE(desktop_.emitted("state").empty());  // a rejected call runs no part of its body
}

TEST_F(CommandsTest, ConnectWithoutServerOrGroup) {
  // No subscription: nothing to choose.
  EXPECT_EQ(error("connect", Json::object()), "no_server");
  EXPECT_EQ(error("connect", {{"serverId", nullptr}, {"group", nullptr}}), "no_server");
  EXPECT_EQ(inner()->conn.status, ConnStatus::off);
}

TEST_F(CommandsTest, GetStateAndSubUrl) {
  EXPECT_EQ(value("get_state"), state_json(*state_));
  EXPECT_EQ(value("get_sub_url"), nullptr);
  Subscription sub = sample_subscription(1);
  sub.url = "https://sub.example.net/api/sub/AbCdEfGhIjKl";
  inner()->subscription = sub;
  EXPECT_EQ(value("get_sub_url"), sub.url);  // the whole link, unmasked
  EXPECT_NE(value("get_state")["sub"]["url_masked"], sub.url);
}

TEST_F(CommandsTest, IdleDisconnect) {
  EXPECT_EQ(value("disconnect"), nullptr);
  EXPECT_EQ(inner()->generation, 1u);
  EXPECT_EQ(settings_file(), settings_file_text(default_settings()));
  EXPECT_EQ(desktop_.emitted("state").size(), 1u);
  EXPECT_TRUE(log_messages().empty());  // an idle disconnect logs nothing
}

TEST_F(CommandsTest, DisconnectWhileConnected) {
  {
    auto in = inner();
    in->generation = 7;
    in->conn.status = ConnStatus::on;
    in->conn.server_id = "0123456789a0";
    in->conn.error = "x";
    in->settings.last_server = "0123456789a0";
  }
  EXPECT_EQ(value("disconnect"), nullptr);
  {
    auto in = inner();
    EXPECT_EQ(in->generation, 8u);
    EXPECT_EQ(in->conn, ConnectionState{});
    EXPECT_EQ(in->settings.last_server, "0123456789a0");
  }
  EXPECT_EQ(log_messages(), std::vector<std::string>{"[app] disconnected"});
  EXPECT_EQ(desktop_.emitted("state").back().payload["conn"]["status"], "off");
}

TEST_F(CommandsTest, DisconnectLiftsAKillSwitchBlock) {
  {
    auto in = inner();
    in->settings.mode = "tun";
    in->settings.kill_switch = true;
    in->kill_switch_block = true;
    in->conn.status = ConnStatus::error;
    in->conn.blocked = true;
    EXPECT_TRUE(kill_switch_engaged(*in));
  }
  EXPECT_EQ(value("disconnect"), nullptr);
  EXPECT_FALSE(inner()->kill_switch_block);
  EXPECT_EQ(log_messages(),
            (std::vector<std::string>{"[app] disconnected", "[app] tunnel closed"}));
}

TEST_F(CommandsTest, RemoveSubscription) {
  Subscription sub = sample_subscription(2);
  ASSERT_TRUE(save_subscription_file(state_->subscription_key, dir_.path(), sub).ok());
  {
    auto in = inner();
    in->subscription = sub;
    in->settings.last_server = sub.servers[1].id;
    in->ping_history[sub.servers[1].id] = {10};
  }
  const Json s = value("remove_subscription");
  EXPECT_EQ(s["sub"], nullptr);
  EXPECT_EQ(s["settings"]["last_server"], nullptr);
  EXPECT_EQ(s["pings"], Json::object());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "subscription.bin"));
  EXPECT_EQ(settings_file(), settings_file_text(default_settings()));
  EXPECT_EQ(inner()->generation, 1u);

  // Again, with no file: still a success.
  EXPECT_EQ(value("remove_subscription")["sub"], nullptr);
}

TEST_F(CommandsTest, FailedRemovalChangesNothing) {
  // A folder with content in the file's place cannot be removed.
  std::filesystem::create_directories(dir_ / "subscription.bin" / "inner");
  Subscription sub = sample_subscription(1);
  inner()->subscription = sub;
  const std::string err = error("remove_subscription");
  EXPECT_TRUE(err.starts_with("storage:")) << err;
  EXPECT_EQ(inner()->subscription, sub);
  EXPECT_EQ(inner()->generation, 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "settings.json"));
  EXPECT_TRUE(desktop_.emitted("state").empty());
}

TEST_F(CommandsTest, SetSettingsMergesSavesAndPublishes) {
  const Json s =
      value("set_settings",
            {{"patch", {{"lang", "en"}, {"favorites", {"DE", "LTE"}}, {"unknown_key", 1}}}});
  EXPECT_EQ(s["settings"]["lang"], "en");
  EXPECT_EQ(s["settings"]["favorites"], Json::array({"DE", "LTE"}));
  EXPECT_EQ(s["settings"]["mode"], "proxy");  // the rest stays
  Settings expected = default_settings();
  expected.lang = "en";
  expected.favorites = {"DE", "LTE"};
  EXPECT_EQ(inner()->settings, expected);
  EXPECT_EQ(settings_file(), settings_file_text(expected));
  ASSERT_EQ(desktop_.emitted("state").size(), 1u);
  EXPECT_EQ(desktop_.emitted("state")[0].payload["settings"]["lang"], "en");
}

TEST_F(CommandsTest, SetSettingsRefusalsChangeNothing) {
  ProxyBackup backup{1, "127.0.0.1:17809", {}};
  inner()->settings.proxy_backup = backup;
  struct Case {
    Json patch;
    std::string error;  // empty: answers the unchanged snapshot
  };
  const Case cases[] = {
      {{{"socks_port", "x"}}, "invalid type: string \"x\", expected u16"},
      {{{"app_routes", {{"enabled", true}, {"mode", "only"}, {"entries", Json::array()}}}},
       "app_routes: select at least one application"},
      {{{"proxy_backup", nullptr}}, ""},
      {Json::array({1}), ""},
      {"lang", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch.dump());
    if (c.error.empty()) {
      EXPECT_EQ(value("set_settings", {{"patch", c.patch}})["settings"]["proxy_backup"]["server"],
                "127.0.0.1:17809");
    } else {
      EXPECT_EQ(error("set_settings", {{"patch", c.patch}}), c.error);
      EXPECT_FALSE(std::filesystem::exists(dir_ / "settings.json"));
    }
    EXPECT_EQ(inner()->settings.proxy_backup, backup);
    EXPECT_EQ(inner()->settings.socks_port, 17808);
  }
}

TEST_F(CommandsTest, SetSettingsSanitizesAppRoutes) {
  const Json routes = {{"enabled", true},
                       {"mode", "only"},
                       {"entries", {{{"kind", "name"}, {"value", "Telegram"}, {"extra", 1}}}}};
  const Json s = value("set_settings", {{"patch", {{"app_routes", routes}}}});
  EXPECT_EQ(s["settings"]["app_routes"]["entries"][0],
            Json({{"kind", "name"}, {"value", "Telegram"}}));
}

// "settings.json" cannot be written (a full disk; here the file size limit stops the write
// part-way): the page is told, the file stays whole, and the change holds until a later save
// writes it.
TEST_F(CommandsTest, SetSettingsThatCannotBeSavedSaySoAndKeepTheFileWhole) {
  (void)value("set_settings", {{"patch", {{"lang", "en"}}}});
  const std::string before = settings_file();
  for (const std::string key : {"notifications", "close_to_tray"}) {
    SCOPED_TRACE(key);
    const std::size_t published = desktop_.emitted("state").size();
    std::string err;
    {
      FileSizeLimit limit(64);
      ASSERT_TRUE(limit.set());
      err = error("set_settings", {{"patch", {{key, false}}}});
    }
    EXPECT_EQ(err, "Could not save the settings: File too large (os error 27)");
    EXPECT_EQ(settings_file(), before);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "settings.tmp"));
    EXPECT_EQ(settings_to_json(inner()->settings)[key], false);
    ASSERT_EQ(desktop_.emitted("state").size(), published + 1);
    EXPECT_EQ(desktop_.emitted("state").back().payload["settings"][key], false);
  }
  // With room again, the next change writes the ones that were not saved as well.
  (void)value("set_settings", {{"patch", {{"favorites", {"DE"}}}}});
  Settings expected = default_settings();
  expected.lang = "en";
  expected.notifications = false;
  expected.close_to_tray = false;
  expected.favorites = {"DE"};
  EXPECT_EQ(settings_file(), settings_file_text(expected));
}

TEST_F(CommandsTest, AutostartSwitchesTheLoginItemOnChangeOnly) {
  (void)value("set_settings", {{"patch", {{"autostart", true}}}});
  (void)value("set_settings", {{"patch", {{"autostart", true}}}});
  (void)value("set_settings", {{"patch", {{"autostart", false}}}});
  EXPECT_EQ(desktop_.login_calls(), (std::vector<bool>{true, false}));
}

TEST_F(CommandsTest, WindowCloseWithCloseToTrayHides) {
  desktop_.main_window()->visible = true;
  inner()->conn.status = ConnStatus::on;
  EXPECT_EQ(value("window_close"), nullptr);
  EXPECT_FALSE(desktop_.main_window()->visible);
  ASSERT_EQ(desktop_.emitted("app-visibility").size(), 1u);
  EXPECT_EQ(desktop_.emitted("app-visibility")[0].payload, false);
  EXPECT_TRUE(desktop_.exits().empty());
  EXPECT_EQ(inner()->conn.status, ConnStatus::on);  // the connection stays
}

TEST_F(CommandsTest, WindowCloseWithoutCloseToTrayQuits) {
  inner()->settings.close_to_tray = false;
  inner()->conn.status = ConnStatus::on;
  EXPECT_EQ(value("window_close"), nullptr);
  EXPECT_EQ(desktop_.exits(), std::vector<int>{0});
  EXPECT_EQ(inner()->conn.status, ConnStatus::off);
  EXPECT_EQ(inner()->generation, 1u);
}

TEST_F(CommandsTest, QuitApp) {
  EXPECT_EQ(value("quit_app"), nullptr);
  EXPECT_EQ(desktop_.exits(), std::vector<int>{0});
  EXPECT_EQ(settings_file(), settings_file_text(default_settings()));
}

// The user's own proxy, backed up, then the application's set on every service.
TEST_F(CommandsTest, DisconnectGivesTheProxyBack) {
  const ProxyBackup backup = set_our_proxy(mac_);
  {
    auto in = inner();
    in->conn.status = ConnStatus::on;
    in->settings.proxy_backup = backup;
    in->proxy_marked = true;
    in->proxy_port = 17809;
  }
  EXPECT_EQ(value("disconnect"), nullptr);
  EXPECT_EQ(log_messages(), (std::vector<std::string>{
                                "[app] disconnected",
                                "[app] system proxy: previous macOS proxy settings restored"}));
  EXPECT_EQ(snapshot_system_proxy(mac_.root()).services, backup.services);
  EXPECT_EQ(settings_file(), settings_file_text(default_settings()));  // no backup left
  EXPECT_FALSE(inner()->proxy_marked);
}

// ---- get_logs ----

TEST(LogText, LastLinesAndEscapes) {
  EXPECT_EQ(last_lines("a\r\nb\nc", 10), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(last_lines("a\nb\n", 10), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(last_lines("1\n2\n3\n4\n", 2), (std::vector<std::string>{"3", "4"}));
  EXPECT_EQ(last_lines("", 2), std::vector<std::string>{});
  EXPECT_EQ(last_lines("a\r", 2), std::vector<std::string>{"a\r"});  // no line feed: kept as is
  EXPECT_EQ(strip_escape_sequences("\x1b[31mred\x1b[0m text"), "red text");
  EXPECT_EQ(strip_escape_sequences("keep \x1b[1;2"), "keep ");
  EXPECT_EQ(strip_escape_sequences("plain"), "plain");
  EXPECT_EQ(app_routing_line(Json::parse(
                R"({"enabled":true,"mode":"only","entries":[{"kind":"name","value":"a"},{}]})")),
            "app routing: enabled=true mode=\"only\" entries=2 (TUN only; saved settings apply "
            "on reconnect)");
  EXPECT_EQ(app_routing_line(Json::parse(R"({"mode":"bypass","entries":{}})")),
            "app routing: enabled=null mode=\"bypass\" entries=0 (TUN only; saved settings "
            "apply on reconnect)");
  EXPECT_EQ(app_routing_line(Json::array()),
            "app routing: enabled=null mode=null entries=0 (TUN only; saved settings apply on "
            "reconnect)");
}

TEST_F(CommandsTest, LogsFromTheFileThenDiagnostics) {
  ScopedEnv no_program_files("ProgramFiles", std::nullopt);
  log_message(*log_, "only in memory");  // before the path is set
  log_->set_path(dir_ / "pavrin.log");
  std::string file;
  for (int i = 0; i < 405; ++i) file += "line " + std::to_string(i) + "\n";
  write_file(dir_ / "pavrin.log", file);
  {
    auto in = inner();
    in->settings.mode = "tun";
    in->settings.app_routes = Json::parse(R"({"enabled":true,"mode":"only","entries":[1,2]})");
    in->conn.status = ConnStatus::on;
    in->conn.server_id = "0123456789a0";
    in->conn.proxy = ProxyInfo{"not_set", std::nullopt};
  }
  const Json logs = value("get_logs");
  ASSERT_TRUE(logs.is_array());
  ASSERT_GT(logs.size(), 400u);
  EXPECT_EQ(logs[0], "line 5");
  EXPECT_EQ(logs[399], "line 404");
  std::vector<std::string> block(logs.begin() + 400, logs.end());
  ASSERT_EQ(block.size(), 10u);  // one network service, no service log
  EXPECT_EQ(block[0], "");
  EXPECT_EQ(block[1], "--- diagnostics ---");
  EXPECT_EQ(block[2], "Pavrin 0.2.13-macos.1 | mode tun | kill switch false | auto failover true");
  EXPECT_TRUE(block[3].starts_with("windows: macOS")) << block[3];
  EXPECT_EQ(block[4], "antivirus: macOS platform protections; third-party filters not enumerated");
  EXPECT_EQ(block[5],
            "connection: {\"status\":\"on\",\"server_id\":\"0123456789a0\",\"since\":null,"
            "\"exit\":null,\"error\":null,\"proxy\":{\"kind\":\"not_set\",\"addr\":null},"
            "\"server_down\":false,\"blocked\":false}");
  EXPECT_EQ(block[6], "service: {\"installed\":false}");
  EXPECT_EQ(block[7],
            "app routing: enabled=true mode=\"only\" entries=2 (TUN only; saved settings apply "
            "on reconnect)");
  EXPECT_EQ(block[8], "macOS network service Wi-Fi: proxy off");
  EXPECT_EQ(block.back(), "service log: none");
}

// A message with bytes that are not UTF-8, or with a line separator, leaves the file readable:
// the earlier run's lines still show.
TEST_F(CommandsTest, LogsOfHostileBytesStillComeFromTheFile) {
  ScopedEnv no_program_files("ProgramFiles", std::nullopt);
  write_file(dir_ / "pavrin.log", "from an earlier run\n");
  log_->set_path(dir_ / "pavrin.log");
  log_message(*log_, "peer said \x85\xFF\xC0\xAF\xED\xA0\x80 and \xE2\x80\xA8 here");
  const Json logs = value("get_logs");
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[0], "from an earlier run");
  EXPECT_TRUE(logs[1].get<std::string>().ends_with(
      "[app] peer said \\x85\\xff\\xc0\\xaf\\xed\\xa0\\x80 and \\u2028 here"))
      << logs[1];
}

TEST_F(CommandsTest, LogsFallBackToMemoryAndShowAServiceLog) {
  log_message(*log_, "first");
  log_message(*log_, "second");
  TempDir program_files;
  ScopedEnv env("ProgramFiles", program_files.path().string());
  write_file(program_files / "Pavrin\\Service\\service.log", "\x1b[32mstarted\x1b[0m ok\r\nnext\n");
  const Json logs = value("get_logs");
  ASSERT_GE(logs.size(), 3u);
  EXPECT_TRUE(logs[0].get<std::string>().ends_with("[app] first"));
  EXPECT_TRUE(logs[1].get<std::string>().ends_with("[app] second"));
  EXPECT_EQ(logs[2], "");
  const auto n = logs.size();
  EXPECT_EQ(logs[n - 3], "--- service log ---");
  EXPECT_EQ(logs[n - 2], "started ok");
  EXPECT_EQ(logs[n - 1], "next");
}

}  // namespace
}  // namespace pavrin::testing
