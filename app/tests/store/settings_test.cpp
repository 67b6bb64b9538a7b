#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "pavrin/testing/temp_dir.h"
#include "store/geo_proxy_info.h"
#include "store/settings.h"
#include "store/settings_aside.h"
#include "support/as_user.h"

namespace pavrin {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;

ProxySetting setting(bool enabled, std::string host, std::uint16_t port) {
  return ProxySetting{enabled, std::move(host), port, false};
}

Settings busy_settings() {
  Settings s;
  s.lang = "en";
  s.mode = "tun";
  s.kill_switch = true;
  s.auto_connect = true;
  s.autostart = true;
  s.close_to_tray = false;
  s.auto_failover = false;
  s.notifications = false;
  s.discord_rpc = false;
  s.route_proxy = {"example.com", "geosite:x"};
  s.route_direct = {"10.0.0.0/8"};
  s.app_routes = Json{{"mode", "only"},
                      {"enabled", true},
                      {"entries", Json::array({Json{{"kind", "path"}, {"value", "/A"}}})}};
  s.expiry_notice_day = -20000;
  s.favorites = {"DE", "LTE"};
  s.last_server = "srv-1";
  s.socks_port = 0;
  s.http_port = 65535;
  Service wifi{"Wi-Fi \"home\" é",
               setting(true, "10.0.0.1", 8080),
               setting(false, "", 0),
               setting(true, "127.0.0.1", 1080),
               true,
               "http://pac/x.pac",
               true,
               {"*.local", "169.254/16"}};
  Service eth{"Ethernet", {}, {}, {}, false, "", false, {}};
  s.proxy_backup = ProxyBackup{1, "10.0.0.1:8080", {wifi, eth}};
  return s;
}

// --- Writing -------------------------------------------------------------------------------

TEST(SettingsFile, DefaultFileIsByteExact) {
  const std::string expected =
      "{\n"
      "  \"lang\": \"\",\n"
      "  \"mode\": \"proxy\",\n"
      "  \"kill_switch\": false,\n"
      "  \"auto_connect\": false,\n"
      "  \"autostart\": false,\n"
      "  \"close_to_tray\": true,\n"
      "  \"auto_failover\": true,\n"
      "  \"notifications\": true,\n"
      "  \"discord_rpc\": true,\n"
      "  \"route_proxy\": [],\n"
      "  \"route_direct\": [],\n"
      "  \"app_routes\": {\n"
      "    \"enabled\": false,\n"
      "    \"entries\": [],\n"
      "    \"mode\": \"bypass\"\n"
      "  },\n"
      "  \"expiry_notice_day\": 0,\n"
      "  \"favorites\": [],\n"
      "  \"last_server\": null,\n"
      "  \"socks_port\": 17808,\n"
      "  \"http_port\": 17809,\n"
      "  \"proxy_backup\": null\n"
      "}";
  EXPECT_EQ(settings_file_text(default_settings()), expected);

  TempDir dir;
  save_settings_file(dir.path(), default_settings());
  EXPECT_EQ(slurp(dir / "settings.json"), expected);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "settings.tmp"));
}

TEST(SettingsFile, NestedRecordsKeepFieldOrderAndAppRoutesIsSorted) {
  Settings s = default_settings();
  s.app_routes = Json{{"mode", "only"}, {"b", 1}, {"a", Json::object()}};
  s.proxy_backup =
      ProxyBackup{0, std::nullopt, {Service{"Wi-Fi", {}, {}, {}, false, "", false, {"*.local"}}}};
  const std::string text = settings_file_text(s);
  EXPECT_NE(text.find("  \"app_routes\": {\n"
                      "    \"a\": {},\n"
                      "    \"b\": 1,\n"
                      "    \"mode\": \"only\"\n"
                      "  },\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  \"proxy_backup\": {\n"
                      "    \"enable\": 0,\n"
                      "    \"server\": null,\n"
                      "    \"services\": [\n"
                      "      {\n"
                      "        \"name\": \"Wi-Fi\",\n"
                      "        \"web\": {\n"
                      "          \"enabled\": false,\n"
                      "          \"host\": \"\",\n"
                      "          \"port\": 0,\n"
                      "          \"authenticated\": false\n"
                      "        },\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("        \"bypass\": [\n"
                      "          \"*.local\"\n"
                      "        ]\n"
                      "      }\n"
                      "    ]\n"
                      "  }\n"
                      "}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.back(), '\n');
}

TEST(SettingsFile, EscapesOnlyQuoteBackslashAndControlCharacters) {
  Settings s = default_settings();
  s.lang = "a\"b\\c/d\n\t\x01\x7f é ✓";
  const std::string text = settings_file_text(s);
  EXPECT_NE(text.find(R"("lang": "a\"b\\c/d\n\t\u0001)"
                      "\x7f"
                      " é ✓\","),
            std::string::npos)
      << text;
  auto back = settings_from_text(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->lang, s.lang);
}

TEST(SettingsFile, InvalidUtf8InATextStillGivesAReadableFile) {
  Settings s = default_settings();
  s.mode = "bad\xff";
  auto back = settings_from_text(settings_file_text(s));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->mode, "bad\xEF\xBF\xBD");
}

TEST(SettingsFile, EverySettingSurvivesSaveAndLoad) {
  TempDir dir;
  const Settings s = busy_settings();
  save_settings_file(dir.path(), s);
  EXPECT_EQ(load_settings_file(dir.path()), s);
  EXPECT_EQ(copy_settings(s), s);
}

TEST(SettingsJson, HoldsAllEighteenKeysWithNullsForAbsentValues) {
  const Json j = settings_to_json(default_settings());
  ASSERT_EQ(j.size(), 18u);
  EXPECT_TRUE(j.at("last_server").is_null());
  EXPECT_TRUE(j.at("proxy_backup").is_null());
  EXPECT_EQ(j.at("app_routes"), default_app_routes());
  EXPECT_EQ(j.at("socks_port"), 17808);
  // Printed with sorted keys.
  EXPECT_EQ(j.dump().substr(0, 45), R"({"app_routes":{"enabled":false,"entries":[],")");

  const Settings s = busy_settings();
  auto back = settings_from_json(settings_to_json(s));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(settings_to_json(s).at("proxy_backup"), proxy_backup_to_json(*s.proxy_backup));
}

// --- Reading -------------------------------------------------------------------------------

TEST(SettingsReader, ReadsWhatIsGivenAndDefaultsTheRest) {
  auto check = [](const std::string& text, auto&& expect) {
    auto s = settings_from_text(text);
    ASSERT_TRUE(s.ok()) << text << ": " << s.error();
    Settings want = default_settings();
    expect(want);
    EXPECT_EQ(*s, want) << text;
  };
  check("{}", [](Settings&) {});
  check(" \r\n\t{}\n", [](Settings&) {});
  check("[]", [](Settings&) {});
  check(R"({"mode":"tun","unknown":5})", [](Settings& s) { s.mode = "tun"; });
  check("\xEF\xBB\xBF{\"mode\":\"tun\"}", [](Settings& s) { s.mode = "tun"; });
  check(R"(["en","tun"])", [](Settings& s) {
    s.lang = "en";
    s.mode = "tun";
  });
  check(R"({"last_server":null})", [](Settings&) {});
  check(R"({"last_server":"a"})", [](Settings& s) { s.last_server = "a"; });
  check(R"({"proxy_backup":null})", [](Settings&) {});
  check(R"({"x":1,"x":{"y":[1,2]},"Mode":"tun"})", [](Settings&) {});  // unknown keys only
  check(R"({"app_routes":7})", [](Settings& s) { s.app_routes = 7; });
  check(R"({"app_routes":{"k":1,"k":2}})",  // a free value, not a record
        [](Settings& s) {
          s.app_routes = Json{{"k", 2}};
        });
  check(R"({"expiry_notice_day":-9223372036854775808})",
        [](Settings& s) { s.expiry_notice_day = INT64_MIN; });
  check(R"({"expiry_notice_day":9223372036854775807})",
        [](Settings& s) { s.expiry_notice_day = INT64_MAX; });
  check(R"({"socks_port":0,"http_port":65535})", [](Settings& s) {
    s.socks_port = 0;
    s.http_port = 65535;
  });
  check(R"({"favorites":["DE","LTE"],"route_proxy":[],"route_direct":["a"]})", [](Settings& s) {
    s.favorites = {"DE", "LTE"};
    s.route_direct = {"a"};
  });
  check(R"({"proxy_backup":{"enable":1,"services":[]}})", [](Settings& s) {
    s.proxy_backup = ProxyBackup{1, std::nullopt, {}};
  });
  check(R"({"proxy_backup":[0,"h:1",[["n",[true,"h",1,false],[false,"",0,false],)"
        R"([false,"",0,false],false,"",true,[]]]]})",
        [](Settings& s) {
          s.proxy_backup = ProxyBackup{
              0, "h:1", {Service{"n", {true, "h", 1, false}, {}, {}, false, "", true, {}}}};
        });
}

TEST(SettingsReader, RejectsWhatIsNotExactlySettings) {
  const std::string big_nesting = "{\"app_routes\":" + std::string(5000, '[') + "}";
  const struct {
    std::string text;
    std::string error_part;  // empty: any error
  } cases[] = {
      // Not one JSON value.
      {"", ""},
      {"{\"mode\":\"tun\"", ""},
      {"{\"mode\":\"tun\"}}", ""},
      {"{} {}", ""},
      {"{\"mode\":\"tun\"} x", ""},
      {"\xEF\xBB{}", ""},
      {"{\"lang\":\"\xff\xfe\"}", ""},
      {"{\"lang\":\"\xc3\"}", ""},
      {"{\"x\":\"\xed\xa0\x80\"}", ""},
      {"{\"x\":1e400}", ""},
      {big_nesting, ""},
      {"{\"mode\":'tun'}", ""},
      {"{\"mode\":\"tun\",}", ""},
      {std::string("{\"mode\":\"tun\"}\0{\"x\":1}", 22), ""},
      // Not a record.
      {"5", "struct Settings"},
      {"\"settings\"", "struct Settings"},
      {"null", "struct Settings"},
      {"true", "struct Settings"},
      {"[" + std::string(18 * 4, ' ') + "\"\"" + std::string(18, ',') + "]", ""},
      {R"(["",  "proxy", false, false, false, true, true, true, true, [], [], {}, 0, [], null,)"
       R"( 1, 2, null, 1])",
       "struct Settings"},
      // Repeated fields.
      {R"({"mode":"tun","mode":"proxy"})", "duplicate field `mode`"},
      {R"({"proxy_backup":{"enable":1,"enable":0,"services":[]}})", "duplicate field `enable`"},
      {R"({"proxy_backup":{"enable":1,"services":[{"name":"n","name":"m"}]}})",
       "duplicate field `name`"},
      {R"({"proxy_backup":[1,null,[{"name":"n","web":{"port":1,"port":2}}]]})",
       "duplicate field `port`"},
      // Wrong types, no coercion.
      {R"({"socks_port":70000})", ""},
      {R"({"socks_port":-1})", ""},
      {R"({"socks_port":17808.0})", ""},
      {R"({"socks_port":1.78e4})", ""},
      {R"({"socks_port":"17808"})", ""},
      {R"({"socks_port":18446744073709551616})", ""},
      {R"({"http_port":true})", ""},
      {R"({"expiry_notice_day":9223372036854775808})", ""},
      {R"({"expiry_notice_day":1.5})", ""},
      {R"({"lang":null})", ""},
      {R"({"lang":1})", ""},
      {R"({"mode":["tun"]})", ""},
      {R"({"kill_switch":1})", ""},
      {R"({"kill_switch":"true"})", ""},
      {R"({"route_proxy":"a"})", ""},
      {R"({"route_proxy":["a",1]})", ""},
      {R"({"favorites":null})", ""},
      {R"({"last_server":5})", ""},
      {R"({"proxy_backup":5})", "struct ProxyBackup"},
      // Records without defaults.
      {R"({"proxy_backup":{"enable":1}})", "missing field `services`"},
      {R"({"proxy_backup":{"services":[]}})", "missing field `enable`"},
      {R"({"proxy_backup":{"enable":true,"services":[]}})", ""},
      {R"({"proxy_backup":{"enable":4294967296,"services":[]}})", ""},
      {R"({"proxy_backup":{"enable":1,"services":{}}})", ""},
      {R"({"proxy_backup":[1,null]})", "struct ProxyBackup"},
      {R"({"proxy_backup":[1,null,[],0]})", "struct ProxyBackup"},
      {R"({"proxy_backup":{"enable":1,"services":[5]}})", "struct Service"},
      {R"({"proxy_backup":{"enable":1,"services":[["n"]]}})", "struct Service"},
      {R"({"proxy_backup":{"enable":1,"services":[{"name":"n"}]}})", "missing field `web`"},
      {R"({"proxy_backup":[1,null,[["n",[true,"h",1],[],[],false,"",false,[]]]]})",
       "struct ProxySetting"},
      {R"({"proxy_backup":[1,null,[["n",{"enabled":true,"host":"h","port":70000,)"
       R"("authenticated":false},[],[],false,"",false,[]]]]})",
       ""},
      {R"({"proxy_backup":[1,null,[["n",{"enabled":true,"host":"h","port":1},)"
       R"([],[],false,"",false,[]]]]})",
       "missing field `authenticated`"},
  };
  for (const auto& c : cases) {
    auto s = settings_from_text(c.text);
    ASSERT_FALSE(s.ok()) << c.text.substr(0, 200);
    EXPECT_FALSE(s.error().empty());
    if (!c.error_part.empty()) {
      EXPECT_NE(s.error().find(c.error_part), std::string::npos) << c.text << " -> " << s.error();
    }
  }
}

TEST(SettingsReader, TheValueReaderFollowsTheSameRules) {
  auto ok = settings_from_json(Json{{"mode", "tun"}, {"other", nullptr}});
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->mode, "tun");
  EXPECT_EQ(ok->lang, "");
  // Values built in code carry signed integers; a non-negative one is still a port.
  auto built = settings_from_json(Json{{"socks_port", 1080}, {"expiry_notice_day", -3}});
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(built->socks_port, 1080);
  EXPECT_EQ(built->expiry_notice_day, -3);

  for (const Json& bad :
       {Json(5), Json{{"lang", nullptr}}, Json{{"socks_port", 17808.0}},
        Json{{"socks_port", "17808"}}, Json{{"socks_port", 70000}}, Json{{"socks_port", -1}},
        Json{{"proxy_backup", Json{{"enable", 1}}}}, Json(Json::array({"en", "tun", 1}))}) {
    EXPECT_FALSE(settings_from_json(bad).ok()) << bad.dump();
  }
  EXPECT_EQ(settings_from_json(Json{{"lang", nullptr}}).error(),
            "invalid type: null, expected a string");
}

TEST(ProxyBackupJson, ServerMayBeMissingButServicesMayNot) {
  auto b = proxy_backup_from_json(Json{{"enable", 1}, {"services", Json::array()}});
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->server, std::nullopt);
  EXPECT_EQ(proxy_backup_from_json(Json{{"enable", 1}, {"server", "x"}}).error(),
            "missing field `services`");

  const ProxyBackup full = *busy_settings().proxy_backup;
  const Json j = proxy_backup_to_json(full);
  EXPECT_EQ(j.at("enable"), 1);
  EXPECT_TRUE(j.at("enable").is_number());
  auto back = proxy_backup_from_json(j);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, full);
}

// --- The file on disk ----------------------------------------------------------------------

TEST(SettingsLoad, AnyFailureGivesTheDefaults) {
  TempDir dir;
  EXPECT_EQ(load_settings_file(dir.path()), default_settings());  // missing

  for (const char* text : {"", "{", "{\"socks_port\":70000}", "{\"lang\":null}",
                           "{\"mode\":\"tun\",\"mode\":\"tun\"}", "\xff\xfe{}", "[1]"}) {
    testing::write_file(dir / "settings.json", text);
    EXPECT_EQ(load_settings_file(dir.path()), default_settings()) << text;
  }
  // A long non-ASCII text where a flag belongs: its error text cuts it on a character boundary.
  std::string long_text = "{\"kill_switch\":\"a";
  for (int i = 0; i < 40; ++i) long_text += "\xc3\xa9";
  testing::write_file(dir / "settings.json", long_text + "\"}");
  EXPECT_EQ(load_settings_file(dir.path()), default_settings());

  testing::write_file(dir / "settings.json", "\xEF\xBB\xBF{\"mode\":\"tun\",\"socks_port\":1080}");
  Settings want = default_settings();
  want.mode = "tun";
  want.socks_port = 1080;
  EXPECT_EQ(load_settings_file(dir.path()), want);
}

// One value that cannot be read, per kind of field: only that field takes its default.
TEST(SettingsLoad, AnUnreadableValueFallsBackAloneAndIsNamed) {
  struct Row {
    const char* field;
    Json value;  // null: the key given twice instead
    void (*reset)(Settings&);
  };
  const std::vector<Row> rows = {
      {"lang", 5, [](Settings& s) { s.lang = ""; }},
      {"lang", nullptr, [](Settings& s) { s.lang = ""; }},
      {"mode", Json::array(), [](Settings& s) { s.mode = "proxy"; }},
      {"kill_switch", "true", [](Settings& s) { s.kill_switch = false; }},
      {"auto_failover", 0, [](Settings& s) { s.auto_failover = true; }},
      {"route_direct", "10.0.0.0/8", [](Settings& s) { s.route_direct.clear(); }},
      {"favorites", Json::array({"DE", 1}), [](Settings& s) { s.favorites.clear(); }},
      {"expiry_notice_day", 1.5, [](Settings& s) { s.expiry_notice_day = 0; }},
      {"last_server", 7, [](Settings& s) { s.last_server.reset(); }},
      {"socks_port", "17808", [](Settings& s) { s.socks_port = 17808; }},
      {"http_port", 70000, [](Settings& s) { s.http_port = 17809; }},
      {"proxy_backup", Json{{"enable", 1}}, [](Settings& s) { s.proxy_backup.reset(); }},
      // Values the app-routes sanitizer refuses: kept, they would refuse every later patch.
      {"app_routes", 5, [](Settings& s) { s.app_routes = default_app_routes(); }},
      {"app_routes", Json::array({Json::array({Json::array()})}),
       [](Settings& s) { s.app_routes = default_app_routes(); }},
      {"app_routes", Json{{"enabled", true}, {"mode", "only"}, {"entries", Json::array()}},
       [](Settings& s) { s.app_routes = default_app_routes(); }},
  };
  for (const Row& row : rows) {
    TempDir dir;
    std::string text = settings_file_text(busy_settings());
    Json doc = Json::parse(text);
    if (row.value.is_null() && std::string_view(row.field) == "lang") {
      text.insert(1, "\n  \"lang\": \"ru\",");  // given twice
    } else {
      doc[row.field] = row.value;
      text = doc.dump(2);
    }
    testing::write_file(dir / "settings.json", text);
    Settings want = busy_settings();
    row.reset(want);
    const SettingsFile got = read_settings_file(dir.path());
    const std::string where = std::string(row.field) + " = " + row.value.dump();
    EXPECT_EQ(got.settings, want) << where;
    ASSERT_TRUE(got.notice.has_value()) << where;
    EXPECT_NE(got.notice->find(std::string("reset to the default: ") + row.field + " ("),
              std::string::npos)
        << where << ": " << *got.notice;
    EXPECT_FALSE(fs::exists(dir / kUnreadableSettingsName)) << where;
  }
}

TEST(SettingsLoad, AFileThatIsNoRecordIsKeptBesideBeforeTheDefaults) {
  const std::string whole = settings_file_text(busy_settings());
  const std::vector<std::string> texts = {whole.substr(0, whole.size() / 2), "", "not json", "42",
                                          "\xff\xfe{}"};
  for (const std::string& text : texts) {
    TempDir dir;
    testing::write_file(dir / kUnreadableSettingsName, "an older copy");
    testing::write_file(dir / "settings.json", text);
    const SettingsFile got = read_settings_file(dir.path());
    EXPECT_EQ(got.settings, default_settings()) << text;
    EXPECT_EQ(slurp(dir / kUnreadableSettingsName), "an older copy") << "never written over";
    EXPECT_EQ(slurp(dir / settings_copy_name(1)), text) << "the next name";
    EXPECT_EQ(slurp(dir / "settings.json"), text) << "nothing written over it";
    ASSERT_TRUE(got.notice.has_value()) << text;
    EXPECT_NE(got.notice->find("kept as settings.json.unreadable.2"), std::string::npos)
        << *got.notice;
  }
}

// Damaged starts one after another, each followed by a save of the defaults as the page's
// first patch makes: every copy stays, the first (the user's values) above all, and their
// number is bounded.
TEST(SettingsLoad, DamagedStartsInARowKeepEveryCopyUpToTheBound) {
  TempDir dir;
  const std::string users = settings_file_text(busy_settings());
  testing::write_file(dir / "settings.json", users.substr(0, users.size() - 1));
  std::vector<std::string> damaged;
  for (std::size_t start = 0; start < kSettingsCopies + 2; ++start) {
    const std::string where = "start " + std::to_string(start + 1);
    damaged.push_back(slurp(dir / "settings.json"));
    const SettingsFile got = read_settings_file(dir.path());
    ASSERT_TRUE(got.notice.has_value()) << where;
    const std::size_t slot = std::min(start, kSettingsCopies - 1);
    EXPECT_NE(got.notice->find("kept as " + settings_copy_name(slot) + ":"), std::string::npos)
        << where << ": " << *got.notice;
    save_settings_file(dir.path(), got.settings);
    testing::write_file(dir / "settings.json", "{damaged again " + std::to_string(start));
  }
  for (std::size_t i = 0; i + 1 < kSettingsCopies; ++i) {
    EXPECT_EQ(slurp(dir / settings_copy_name(i)), damaged[i]) << settings_copy_name(i);
  }
  EXPECT_EQ(slurp(dir / settings_copy_name(kSettingsCopies - 1)), damaged.back())
      << "the last name holds the newest";
  std::size_t copies = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path().filename().string().starts_with(kUnreadableSettingsName)) ++copies;
  }
  EXPECT_EQ(copies, kSettingsCopies);
}

TEST(SettingsLoad, AFileReadWholeOrMissingSaysNothing) {
  TempDir dir;
  EXPECT_EQ(read_settings_file(dir.path()).notice, std::nullopt);
  save_settings_file(dir.path(), busy_settings());
  const SettingsFile got = read_settings_file(dir.path());
  EXPECT_EQ(got.settings, busy_settings());
  EXPECT_EQ(got.notice, std::nullopt);
  EXPECT_FALSE(fs::exists(dir / kUnreadableSettingsName));
}

// What the program may not open in the file's place: read without a wait, moved aside whole
// before anything is written, named in the notice; the next save then writes a new file.
TEST(SettingsLoad, WhatCannotBeOpenedIsMovedAsideBeforeTheDefaults) {
  constexpr uid_t kUser = 4242;  // a spare uid: as root every file opens
  struct Row {
    const char* what;
    void (*make)(const fs::path& file);
    const char* reason;
    bool as_user;
  };
  const std::vector<Row> rows = {
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       "not a regular file (a FIFO)", false},
      {"a folder",
       [](const fs::path& f) {
         fs::create_directory(f);
         testing::write_file(f / "inside", "kept");
       },
       "Is a directory (os error 21)", false},
      {"a file of mode 000",
       [](const fs::path& f) {
         testing::write_file(f, "{\"lang\":\"en\"}");
         ASSERT_EQ(::chmod(f.c_str(), 0), 0);
       },
       "Permission denied (os error 13)", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const fs::path file = dir / "settings.json";
    row.make(file);
    testing::write_file(dir / kUnreadableSettingsName, "an older copy");
    std::string notice;
    if (row.as_user) {
      if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to a spare uid";
      ASSERT_EQ(::chown(dir.path().c_str(), kUser, kUser), 0);
      ASSERT_EQ(::chown(file.c_str(), kUser, kUser), 0);
      notice = testing::run_as_user(kUser, kUser, [&] {
                 return read_settings_file(dir.path()).notice.value_or("no notice");
               }).value_or("the child failed");
    } else {
      const SettingsFile got = read_settings_file(dir.path());
      EXPECT_EQ(got.settings, default_settings());
      notice = got.notice.value_or("no notice");
    }
    EXPECT_EQ(notice, std::string("settings.json cannot be read (") + row.reason +
                          "), moved to settings.json.unreadable.2: every setting is its default");
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    EXPECT_EQ(slurp(dir / kUnreadableSettingsName), "an older copy");
    const fs::path kept = dir / settings_copy_name(1);
    if (std::string_view(row.what) == "a folder") {
      EXPECT_EQ(slurp(kept / "inside"), "kept");
    }
    if (row.as_user) {
      ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);
      EXPECT_EQ(slurp(kept), "{\"lang\":\"en\"}") << "the user's bytes";
    }
    ASSERT_TRUE(write_settings_file(dir.path(), busy_settings()).ok());
    EXPECT_EQ(load_settings_file(dir.path()), busy_settings());
  }
}

TEST(SettingsLoad, AFailedSaveKeepsThePreviousFile) {
  TempDir dir;
  save_settings_file(dir.path(), busy_settings());
  const std::string before = slurp(dir / "settings.json");
  fs::create_directory(dir / "settings.tmp");  // the temporary file cannot be opened
  save_settings_file(dir.path(), default_settings());
  EXPECT_EQ(slurp(dir / "settings.json"), before);
  EXPECT_EQ(load_settings_file(dir.path()), busy_settings());
}

// --- Location and proxy notice -------------------------------------------------------------

TEST(GeoProxyInfoJson, NullWhenAbsentObjectOtherwise) {
  EXPECT_TRUE(geo_info_to_json(std::nullopt).is_null());
  EXPECT_TRUE(proxy_info_to_json(std::nullopt).is_null());
  EXPECT_EQ(geo_info_to_json(GeoInfo{"1.2.3.4", "DE", "Berlin", 52.5, 13.25}).dump(),
            R"({"city":"Berlin","country_code":"DE","ip":"1.2.3.4","lat":52.5,"lon":13.25})");
  EXPECT_EQ(proxy_info_to_json(ProxyInfo{"not_set", std::nullopt}).dump(),
            R"({"addr":null,"kind":"not_set"})");
  EXPECT_EQ(proxy_info_to_json(ProxyInfo{"foreign", "10.0.0.1:8080"}).dump(),
            R"({"addr":"10.0.0.1:8080","kind":"foreign"})");
}

}  // namespace
}  // namespace pavrin
