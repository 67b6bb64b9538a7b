// The snapshot, the presence value, the tray texts, publish_state and the settings' owner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "pavrin/testing/time_scale.h"
#include "pavrin/unique_fd.h"
#include "spine_fixture.h"
#include "state/latency.h"
#include "state/presence.h"
#include "state/publish.h"
#include "state/server_choice.h"
#include "state/settings_owner.h"
#include "state/snapshot.h"
#include "state/tray_texts.h"

namespace pavrin::testing {
namespace {

TEST(SubscriptionUrlMask, HidesTheLastSegment) {
  const char* kBullets = "\u2022\u2022\u2022\u2022\u2022\u2022";
  struct Case {
    std::string url;
    std::string masked;
  };
  const Case cases[] = {
      {"https://sub.example.net/api/AbCdEfGhIj",
       std::string("https://sub.example.net/api/AbCd") + kBullets + "GhIj"},
      {"https://sub.example.net/api/AbCdEfGh", "https://sub.example.net/api/AbCdEfGh"},
      {"https://sub.example.net/api/", "https://sub.example.net/api/"},
      {"no-slash-at-all-here", "no-slash-at-all-here"},
      // Nine Cyrillic letters: masked by characters, not bytes.
      {"https://x/абвгдежзи", std::string("https://x/абвг") + kBullets + "ежзи"},
      {"https://x/абвгдежз", "https://x/абвгдежз"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_subscription_url(c.url), c.masked) << c.url;
}

TEST(PathText, DropsVerbatimPrefixesAndReplacesBadBytes) {
  EXPECT_EQ(path_text("/Applications/Pavrin.app/Contents/MacOS/pavrin"),
            "/Applications/Pavrin.app/Contents/MacOS/pavrin");
  EXPECT_EQ(path_text("\\\\?\\UNC\\server\\share"), "\\\\server\\share");
  EXPECT_EQ(path_text("\\\\?\\C:\\Pavrin"), "C:\\Pavrin");
  EXPECT_EQ(path_text("/tmp/a\xff"
                      "b"),
            "/tmp/a\xEF\xBF\xBD"
            "b");
}

using SnapshotTest = SpineTest;

TEST_F(SnapshotTest, UnstableServers) {
  const auto none = std::nullopt;
  {
    auto in = inner();
    in->ping_history["four-of-six"] = {1, 2, 3, 4, none, none};
    in->ping_history["five-of-six"] = {1, 2, 3, 4, 5, none};
    in->ping_history["none-of-six"] = {none, none, none, none, none, none};
  }
  EXPECT_EQ(state_json(*state_)["unstable"], Json::array({"four-of-six"}));
}

TEST_F(SnapshotTest, FullSnapshot) {
  Subscription sub = sample_subscription(3);  // servers 0 (LTE), 1, 2
  sub.url = "https://sub.example.net/api/sub/AbCdEfGhIj";
  {
    auto in = inner();
    in->subscription = sub;
    in->conn.status = ConnStatus::on;
    in->conn.server_id = sub.servers[1].id;
    in->conn.since = 1700000000123;
    in->ping_history[sub.servers[2].id] = {40};
    in->ping_history[sub.servers[1].id] = {90};
    in->home = GeoInfo{"203.0.113.7", "DE", "Berlin", 52.5, 13.4};
  }
  const Json s = state_json(*state_);
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"best", "conn", "device", "home", "pinging", "pings",
                                            "platform", "service", "settings", "sub", "sub_loading",
                                            "unstable", "update", "updating", "version"}));
  EXPECT_EQ(s["sub_loading"], false);
  EXPECT_EQ(s["best"], sub.servers[2].id);  // lower median among the non-LTE servers
  EXPECT_EQ(s["conn"],
            Json::parse(R"({"blocked":false,"error":null,"exit":null,"ports":null,
    "protected":true,"proxy":null,"server_down":false,"server_id":")" +
                        sub.servers[1].id + R"(","since":1700000000123,"status":"on"})"));
  EXPECT_EQ(s["device"], Json::parse(R"({"hwid":"01234567","name":"Test Mac","os":"14.5"})"));
  EXPECT_EQ(s["home"]["city"], "Berlin");
  EXPECT_EQ(s["platform"], "macos");
  EXPECT_EQ(s["pings"], Json({{sub.servers[1].id, 90}, {sub.servers[2].id, 40}}));
  EXPECT_EQ(s["service"], Json::parse(R"({"installed":false})"));
  EXPECT_EQ(s["settings"], settings_to_json(default_settings()));
  EXPECT_EQ(s["update"], nullptr);
  EXPECT_EQ(s["version"], "0.2.13-macos.1");
  EXPECT_EQ(s["sub"]["url_masked"],
            "https://sub.example.net/api/sub/AbCd\u2022\u2022\u2022\u2022"
            "\u2022\u2022GhIj");
  EXPECT_EQ(s["sub"]["info"], Json::parse(R"({"announce":"Line one\nline \"two\"",
    "download":98765432109,"expire":1767225600,"support_url":null,
    "title":"Pavrin — Premium","total":0,"update_interval_h":12,"updated_at":1735689600,
    "upload":1234567890,"web_page_url":"https://example.net/web"})"));
  const Json& server = s["sub"]["servers"][1];
  EXPECT_EQ(server, Json({{"country", "DE"},
                          {"exit_country", "NL"},
                          {"id", sub.servers[1].id},
                          {"lte", false},
                          {"name", "Frankfurt 1"},
                          {"protocol", sub.servers[1].protocol},
                          {"remark", sub.servers[1].remark}}));

  // A foreign system proxy: on, but not protected.
  inner()->conn.proxy = ProxyInfo{"foreign", "10.0.0.1:3128"};
  EXPECT_EQ(state_json(*state_)["conn"]["protected"], false);
}

// The ports shown to the user are the running core's (it moves off taken settings ports), and
// only while the connection is on.
TEST(ConnJson, PortsOfTheRunningCore) {
  struct Case {
    ConnStatus status;
    std::optional<CorePorts> ports;
    Json expected;
  };
  const CorePorts moved{32981, 33809, 40000};
  const Case cases[] = {
      {ConnStatus::on, moved, Json{{"http", 33809}, {"socks", 32981}}},
      {ConnStatus::on, std::nullopt, nullptr},
      {ConnStatus::connecting, moved, nullptr},
      {ConnStatus::off, std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    ConnectionState conn;
    conn.status = c.status;
    EXPECT_EQ(conn_json(conn, c.ports)["ports"], c.expected) << conn_status_text(c.status);
  }
}

TEST_F(SnapshotTest, BestFollowsTheLatencySummary) {
  Subscription sub = sample_subscription(6);  // LTE: 0 and 3
  const auto id = [&](int i) { return sub.servers[static_cast<std::size_t>(i)].id; };
  auto in = inner();
  in->subscription = sub;
  EXPECT_EQ(select_server(*in, std::nullopt, "*", {}), id(1));     // all unknown: the first
  in->ping_history[id(1)] = {std::nullopt, 10, std::nullopt, 10};  // unstable
  EXPECT_EQ(select_server(*in, std::nullopt, "*", {}), id(2));     // unknown beats unstable
  in->ping_history[id(4)] = {300};
  EXPECT_EQ(select_server(*in, std::nullopt, "*", {}), id(4));  // answering beats unknown
  EXPECT_EQ(select_server(*in, std::nullopt, "LTE", {}), id(0));
  EXPECT_EQ(select_server(*in, std::nullopt, "LTE", {id(0)}), id(3));
  EXPECT_EQ(select_server(*in, id(3), "DE", {id(3)}), id(3));  // an id ignores the rest
  EXPECT_EQ(select_server(*in, "ffffffffffff", std::nullopt, {}), std::nullopt);
  EXPECT_EQ(select_server(*in, std::nullopt, "FR", {}), std::nullopt);
}

TEST_F(SnapshotTest, ServerName) {
  EXPECT_EQ(server_name(*state_, "0123456789a0"), "");
  inner()->subscription = sample_subscription(2);
  EXPECT_EQ(server_name(*state_, "0123456789b1"), "Frankfurt 1");
  EXPECT_EQ(server_name(*state_, "ffffffffffff"), "");
}

TEST(TrayTexts, ByLanguageAndState) {
  struct Case {
    const char* lang;
    ConnStatus status;
    bool protected_;
    TrayTexts texts;
  };
  const Case cases[] = {
      {"en",
       ConnStatus::on,
       false,
       {"Open Pavrin", "Disconnect", "Quit", "Pavrin — not protected"}},
      {"en", ConnStatus::on, true, {"Open Pavrin", "Disconnect", "Quit", "Pavrin — protected"}},
      {"en",
       ConnStatus::connecting,
       false,
       {"Open Pavrin", "Disconnect", "Quit", "Pavrin — connecting…"}},
      {"en",
       ConnStatus::error,
       false,
       {"Open Pavrin", "Connect", "Quit", "Pavrin — not protected"}},
      {"",
       ConnStatus::off,
       false,
       {"Открыть Pavrin", "Подключить", "Выйти", "Pavrin — не защищено"}},
      {"ru", ConnStatus::on, true, {"Открыть Pavrin", "Отключить", "Выйти", "Pavrin — защищено"}},
      {"de",
       ConnStatus::connecting,
       false,
       {"Открыть Pavrin", "Отключить", "Выйти", "Pavrin — подключение…"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tray_texts(c.lang, c.status, c.protected_), c.texts)
        << c.lang << " " << conn_status_text(c.status);
  }
}

class PresenceTest : public SpineTest {
 protected:
  PresenceTest() {
    auto in = inner();
    Subscription sub = sample_subscription(1);
    sub.servers[0].lte = false;
    Server lte = sub.servers[0];
    lte.id = "aaaaaaaaaaaa";
    lte.lte = true;
    lte.exit_country.reset();
    Server un = sub.servers[0];
    un.id = "bbbbbbbbbbbb";
    un.country = "UN";
    Server ph = sub.servers[0];
    ph.id = "cccccccccccc";
    ph.country = "PH";
    sub.servers.push_back(lte);
    sub.servers.push_back(un);
    sub.servers.push_back(ph);
    in->subscription = std::move(sub);
  }
  Json activity(const char* lang, ConnStatus status, const char* server,
                std::optional<std::uint64_t> since = std::nullopt) {
    auto in = inner();
    in->settings.lang = lang;
    in->conn.status = status;
    in->conn.server_id = server;
    in->conn.since = since;
    PresenceValue v = presence_activity(*in);
    return v ? *v : Json("none");
  }
};

TEST_F(PresenceTest, StateByServerAndLanguage) {
  const std::string de_flag = "\U0001F1E9\U0001F1EA ";
  const std::string ru_flag = "\U0001F1F7\U0001F1FA ";
  struct Case {
    const char* lang;
    ConnStatus status;
    const char* server;
    Json state;  // null: no "state" member
  };
  const Case cases[] = {
      {"en", ConnStatus::on, "aaaaaaaaaaaa", ru_flag + "LTE bypass"},
      {"", ConnStatus::connecting, "aaaaaaaaaaaa", ru_flag + "Анти-глушилки"},
      {"en", ConnStatus::on, "bbbbbbbbbbbb", "Other"},
      {"ru", ConnStatus::on, "bbbbbbbbbbbb", "Другое"},
      {"en", ConnStatus::on, "cccccccccccc", "\U0001F1F5\U0001F1ED PH"},
      {"en", ConnStatus::on, "0123456789a0", de_flag + "Germany"},
      {"", ConnStatus::on, "0123456789a0", de_flag + "Германия"},
      {"en", ConnStatus::error, "0123456789a0", nullptr},
      {"en", ConnStatus::on, "ffffffffffff", nullptr},  // not in the subscription
  };
  for (const Case& c : cases) {
    const Json a = activity(c.lang, c.status, c.server);
    EXPECT_EQ(a.contains("state") ? a["state"] : Json(nullptr), c.state) << c.server << c.lang;
  }
}

TEST_F(PresenceTest, FixedMembersDetailsAndTimestamps) {
  EXPECT_EQ(activity("en", ConnStatus::on, "0123456789a0", 1700000000999),
            Json::parse(R"({"assets":{"large_image":"https://pavrin.example/discord/logo.png",
              "large_text":"Pavrin VPN"},
              "buttons":[{"label":"Connect VPN","url":"https://pavrin.example"}],
              "details":"VPN connected","state":"🇩🇪 Germany",
              "timestamps":{"start":1700000000}})"));
  const Json off = activity("", ConnStatus::off, "0123456789a0");
  EXPECT_EQ(off["details"], "VPN отключён");
  EXPECT_EQ(off["buttons"][0]["label"], "Подключить VPN");
  EXPECT_FALSE(off.contains("timestamps"));
  EXPECT_EQ(activity("en", ConnStatus::connecting, "x")["details"], "Connecting…");
  EXPECT_EQ(activity("ru", ConnStatus::error, "x")["details"], "VPN отключён");
  EXPECT_EQ(activity("ru", ConnStatus::connecting, "x")["details"], "Подключение…");
  inner()->settings.discord_rpc = false;
  EXPECT_EQ(activity("en", ConnStatus::on, "0123456789a0"), "none");
}

TEST(PresenceChannel, EqualValuesDoNotWake) {
  asio::io_context io;
  PresenceChannel channel(io.get_executor(), PresenceValue{});
  update_presence(channel, Json{{"details", "VPN отключён"}});
  const auto first = channel.get().second;
  update_presence(channel, Json{{"details", "VPN отключён"}});
  EXPECT_EQ(channel.get().second, first);
  update_presence(channel, std::nullopt);
  EXPECT_EQ(channel.get().second, first + 1);
}

using PublishTest = SpineTest;

TEST_F(PublishTest, EventTrayAndPresence) {
  shell::TrayOptions options;
  options.id = "main";
  (void)desktop_.create_tray(std::move(options));
  *state_->tray.lock() = TrayItems{desktop_.tray("main")};

  publish_state(app());
  auto states = desktop_.emitted("state");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].payload, state_json(*state_));
  const auto main_tray = desktop_.main_tray();
  EXPECT_EQ(main_tray->items["show"], "Открыть Pavrin");
  EXPECT_EQ(main_tray->items["toggle"], "Подключить");
  EXPECT_EQ(main_tray->items["quit"], "Выйти");
  EXPECT_EQ(main_tray->tooltip, "Pavrin — не защищено");
  const auto [value, version] = state_->presence_tx->get();
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["details"], "VPN отключён");

  publish_state(app());  // nothing changed: the presence task is not woken again
  EXPECT_EQ(state_->presence_tx->get().second, version);

  {
    auto in = inner();
    in->settings.lang = "en";
    in->settings.discord_rpc = false;
    in->conn.status = ConnStatus::connecting;
  }
  publish_state(app());
  EXPECT_EQ(main_tray->items["toggle"], "Disconnect");
  EXPECT_EQ(main_tray->tooltip, "Pavrin — connecting…");
  EXPECT_EQ(state_->presence_tx->get().first, std::nullopt);
  EXPECT_EQ(state_->presence_tx->get().second, version + 1);
}

// Publications from many threads at once: the page, the tray and the presence task all end
// on the final state, never on an older read delivered late.
TEST_F(PublishTest, ConcurrentPublicationsEndOnTheFinalState) {
  shell::TrayOptions options;
  options.id = "main";
  (void)desktop_.create_tray(std::move(options));
  *state_->tray.lock() = TrayItems{desktop_.tray("main")};
  desktop_.slow_delivery = true;

  // Which publication comes last is decided at the end of a burst: many short bursts.
  constexpr int kBursts = 40;
  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  std::atomic<int> next{0};
  const auto main_tray = desktop_.main_tray();
  for (int burst = 0; burst < kBursts; ++burst) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int r = 0; r < kRounds; ++r) {
          {
            auto in = inner();
            const int n = next++;
            in->conn.server_id = std::to_string(n);
            in->conn.status = n % 2 == 0 ? ConnStatus::on : ConnStatus::connecting;
            in->settings.lang = n % 3 == 0 ? "en" : "ru";
          }
          publish_state(app());
        }
      });
    }
    for (auto& t : threads) t.join();

    const auto states = desktop_.emitted("state");
    ASSERT_EQ(states.back().payload, state_json(*state_)) << "burst " << burst;
    const TrayTexts final_texts = tray_texts(*inner());
    ASSERT_EQ(main_tray->items["toggle"], final_texts.toggle) << "burst " << burst;
    ASSERT_EQ(main_tray->tooltip, final_texts.tooltip) << "burst " << burst;
    ASSERT_EQ(state_->presence_tx->get().first, presence_activity(*inner())) << "burst " << burst;
  }
}

// A call answered with a publication: the page takes the answer as its state, so the answer
// is the very state last delivered before it, never an older read overtaken by another
// publication.
TEST_F(PublishTest, AnAnswerIsTheStateLastDeliveredBeforeIt) {
  desktop_.slow_delivery = true;
  constexpr int kBursts = 40;
  constexpr int kThreads = 4;
  std::atomic<int> next{0};
  std::mutex answers_mutex;
  std::vector<std::pair<Json, std::string>> answers;  // (state delivered last, answer)
  auto change = [&] {
    auto in = inner();
    in->conn.server_id = std::to_string(next++);
  };
  for (int burst = 0; burst < kBursts; ++burst) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int r = 0; r < 5; ++r) {
          change();
          if (t != 0) {
            publish_state(app());
            continue;
          }
          shell::Reply reply([&](bool, std::string text) {
            Json last = desktop_.emitted("state").back().payload;
            std::lock_guard lock(answers_mutex);
            answers.emplace_back(std::move(last), std::move(text));
          });
          publish_state(app(), reply);
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  ASSERT_EQ(answers.size(), kBursts * 5u);
  for (const auto& [last, text] : answers) ASSERT_EQ(Json::parse(text), last);
}

// Each "ping" names the server a plain connect takes from the same samples as its median, so
// the page's Fastest row never lags its latency cells while a round runs.
TEST_F(PublishTest, APingCarriesTheBestOfTheSameSamples) {
  const Subscription sub = sample_subscription(6);  // LTE: 0 and 3
  const auto id = [&](int i) { return sub.servers[static_cast<std::size_t>(i)].id; };
  inner()->subscription = sub;
  struct Step {
    int server;
    std::vector<LatencySample> samples;
    Json ms;
    bool unstable;
    int best;
  };
  const Step steps[] = {
      {1, {58, 58, 58}, 58, false, 1},                      // answering beats the unknown rest
      {2, {33, 33, 33}, 33, false, 2},                      // a faster one takes over at once
      {0, {5, 5, 5}, 5, false, 2},                          // LTE is never a plain connect's pick
      {2, {std::nullopt}, nullptr, false, 2},               // 3 of 4 answered: still answering
      {2, {std::nullopt, std::nullopt}, nullptr, true, 1},  // unstable gives way
  };
  for (const Step& step : steps) {
    {
      auto in = inner();
      for (const LatencySample& s : step.samples)
        record_latency_sample(in->ping_history, id(step.server), s);
    }
    publish_ping(app(), id(step.server));
    const Json event = desktop_.emitted("ping").back().payload;
    const std::string where = "after samples for server " + std::to_string(step.server);
    EXPECT_EQ(event["id"], id(step.server)) << where;
    EXPECT_EQ(event["ms"], step.ms) << where;
    EXPECT_EQ(event["unstable"], step.unstable) << where;
    EXPECT_EQ(event["best"], id(step.best)) << where;
    EXPECT_EQ(event["best"], state_json(*state_)["best"]) << where;
  }
}

TEST_F(PublishTest, BeforeTheTrayExists) {
  publish_state(app());
  EXPECT_EQ(desktop_.emitted("state").size(), 1u);
}

// The identity of the file now at the path; an atomic save puts a new one there.
std::pair<dev_t, ino_t> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

// Saves from several threads at once, each after a change of its own: the file never goes back
// to older settings than it held, and it ends with the newest. A save that copied the settings
// before it waited for the file would write an older copy over a newer one.
TEST_F(SpineTest, SavesAtOnceLandInTheOrderOfTheirCopies) {
  const std::filesystem::path file = dir_ / "settings.json";
  constexpr int kThreads = 4;
  constexpr int kSaves = 40;
  // The file is read under a lock of the test's own, so the reads are in the order of time.
  std::mutex reading;
  std::int64_t newest_seen = 0;
  bool went_back = false;
  std::atomic<bool> failed{false};
  std::vector<std::thread> savers;
  for (int t = 0; t < kThreads; ++t) {
    savers.emplace_back([&] {
      for (int i = 0; i < kSaves; ++i) {
        ++inner()->settings.expiry_notice_day;
        if (!store_settings(app()).ok()) failed = true;
        std::lock_guard lock(reading);
        const std::int64_t on_disk = load_settings_file(dir_.path()).expiry_notice_day;
        went_back = went_back || on_disk < newest_seen;
        newest_seen = std::max(newest_seen, on_disk);
      }
    });
  }
  for (std::thread& saver : savers) saver.join();
  EXPECT_FALSE(failed);
  EXPECT_FALSE(went_back) << "an older copy was written over a newer one";
}

// A pipe in the file's place: the save's look at what the file holds must not wait for a
// writer (the page's first patch runs on the main thread), and the save replaces the pipe.
TEST_F(SpineTest, TheSettingsOwnerDoesNotWaitForAPipeInTheFilesPlace) {
  const std::filesystem::path file = dir_ / "settings.json";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto saved = std::async(std::launch::async, [&] { return store_settings(app()); });
  if (saved.wait_for(scaled(std::chrono::seconds(10))) != std::future_status::ready) {
    // Sets the held reader free, so that the test ends.
    UniqueFd writer(::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    saved.wait();
    FAIL() << "the save waited in the open of the pipe";
  }
  EXPECT_TRUE(saved.get().ok());
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  EXPECT_EQ(slurp(file), settings_file_text(inner()->settings));
}

// Saving the settings the file already holds writes nothing; anything else is written.
TEST_F(SpineTest, TheSettingsOwnerWritesOnlyWhatTheFileDoesNotHold) {
  const std::filesystem::path file = dir_ / "settings.json";
  auto expect_file_holds_the_settings = [&] {
    EXPECT_EQ(slurp(file), settings_file_text(inner()->settings));
  };

  ASSERT_TRUE(store_settings(app()).ok());  // no file yet
  expect_file_holds_the_settings();
  const auto first = file_identity(file);
  ASSERT_TRUE(store_settings(app()).ok());
  EXPECT_EQ(file_identity(file), first) << "unchanged settings were written again";

  inner()->settings.lang = "en";
  ASSERT_TRUE(store_settings(app()).ok());
  expect_file_holds_the_settings();
  EXPECT_NE(file_identity(file), first);

  std::filesystem::remove(file);
  ASSERT_TRUE(store_settings(app()).ok());
  expect_file_holds_the_settings();

  // Changed by another program since the last save: written again.
  {
    std::ofstream other(file, std::ios::trunc);
    other << "{}";
  }
  ASSERT_TRUE(store_settings(app()).ok());
  expect_file_holds_the_settings();

  // A failed write changes nothing on disk: a later save of the same settings writes them.
  std::filesystem::create_directory(dir_ / "settings.tmp");
  inner()->settings.lang = "ru";
  EXPECT_FALSE(store_settings(app()).ok());
  EXPECT_NE(slurp(file), settings_file_text(inner()->settings));
  std::filesystem::remove(dir_ / "settings.tmp");
  ASSERT_TRUE(store_settings(app()).ok());
  expect_file_holds_the_settings();
}

}  // namespace
}  // namespace pavrin::testing
