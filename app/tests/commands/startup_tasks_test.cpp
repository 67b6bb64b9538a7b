// The start-up work, the helper check and the two timers, against the stand-in core, loopback
// servers and a scripted helper socket. The subscription refresh and the update check are
// recorded in place.

#include "commands/startup_tasks.h"

#include <fcntl.h>
#include <sys/file.h>

#include <atomic>
#include <future>
#include <mutex>

#include "commands/timers.h"
#include "engine/unix_now.h"
#include "pavrin/testing/eventually.h"
#include "pavrin/testing/time_scale.h"
#include "pavrin/unique_fd.h"
#include "settings_fixture.h"
#include "state/subscription_owner.h"
#include "store/keychain_deadline.h"
#include "store/subscription_file.h"
#include "subscription_fixtures.h"
#include "support/fake_helper.h"
#include "support/run_on.h"
#include "update/interrupted_update.h"

namespace pavrin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeHelper;
using testing::FakeKeychain;
using testing::SettingsTest;

// What the recorded steps saw. One test at a time uses them.
struct Seen {
  std::atomic<int> refreshes{0};
  std::atomic<int> update_checks{0};
  std::mutex mutex;
  std::optional<ConnStatus> status_at_refresh;
  std::size_t ping_events_at_refresh = 0;
};
Seen* seen = nullptr;
testing::FakeDesktop* seen_desktop = nullptr;

asio::awaitable<void> record_refresh(App app) {
  {
    std::lock_guard lock(seen->mutex);
    seen->status_at_refresh = app.state().inner.lock()->conn.status;
    seen->ping_events_at_refresh = seen_desktop->emitted("ping").size();
  }
  ++seen->refreshes;
  co_return;
}
asio::awaitable<void> record_update_check(App) {
  ++seen->update_checks;
  co_return;
}
constexpr TaskSteps kRecorded{record_refresh, record_update_check};

class StartupTasksTest : public SettingsTest {
 protected:
  StartupTasksTest() {
    seen = &seen_;
    seen_desktop = &desktop_;
  }
  ~StartupTasksTest() override {
    runtime_.shutdown();  // the timers end before what they record goes
    seen = nullptr;
  }
  void run(asio::awaitable<void> task) { testing::run_on(runtime_, std::move(task), 120s); }
  std::size_t ping_events() { return desktop_.emitted("ping").size(); }

  Seen seen_;
};

TEST_F(StartupTasksTest, AutoConnectComesFirstThenRefreshNoticeAndLatency) {
  subscribe({{.id = "de1"}, {.id = "de2"}});
  {
    auto in = inner();
    in->settings.last_server = "de2";
    in->subscription->info.expire = static_cast<std::int64_t>(unix_now()) + 86400 + 3600;
  }
  run(startup_tasks(app(), true, kRecorded));

  // Connected without the page, to the last server.
  EXPECT_EQ(conn().status, ConnStatus::on);
  EXPECT_EQ(conn().server_id, "de2");
  EXPECT_EQ(seen_.refreshes, 1);
  EXPECT_EQ(seen_.status_at_refresh, ConnStatus::on);
  EXPECT_EQ(seen_.ping_events_at_refresh, 0u);
  // The notice, then the latency round over both servers.
  EXPECT_EQ(desktop_.notices().size(), 1u);
  EXPECT_EQ(ping_events(), 2u);
  EXPECT_EQ(inner()->ping_history.size(), 2u);
}

TEST_F(StartupTasksTest, WithoutAutoConnectOnlyTheRefreshAndTheLatencyRoundRun) {
  subscribe({{.id = "de1"}});
  run(startup_tasks(app(), false, kRecorded));
  EXPECT_EQ(inner()->generation, 0u);
  EXPECT_EQ(conn().status, ConnStatus::off);
  EXPECT_EQ(seen_.refreshes, 1);
  EXPECT_EQ(ping_events(), 1u);
  EXPECT_TRUE(desktop_.notices().empty());  // no end date, no notice
}

// The stored subscription is read off the main thread and the runtime's workers.
class StoredSubscriptionTest : public StartupTasksTest {
 protected:
  // A subscription of one server, in "subscription.bin" only.
  std::string store_one() {
    subscribe({{.id = "de1"}});
    std::optional<Subscription> sub;
    std::swap(sub, inner()->subscription);
    EXPECT_TRUE(save_subscription_file(state_->subscription_key, dir_.path(), sub).ok());
    return testing::slurp(file());
  }
  std::filesystem::path file() const { return dir_ / "subscription.bin"; }
  bool stored_url_is(std::string_view url) {
    auto in = inner();
    return in->subscription && in->subscription->url == url;
  }
  // A test that stops early leaves the keychain held: it is let go, and the runtime's threads
  // are done with it, before the promise and its future go.
  ~StoredSubscriptionTest() override {
    release_keychain();
    runtime_.shutdown();
  }
  // Holds the keychain's answers until released.
  void hold_keychain() {
    keychain_.before_lookup = [this] {
      asked_ = true;
      released_.wait();
    };
  }
  void release_keychain() {
    if (!released_now_.exchange(true)) release_.set_value();
  }

  std::atomic<bool> asked_{false};
  std::atomic<bool> released_now_{false};
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST_F(StoredSubscriptionTest, AKeychainThatAnswersLateStillBringsIt) {
  store_one();
  hold_keychain();
  runtime_.spawn(load_stored_subscription(app(), kRecorded));
  ASSERT_TRUE(eventually([&] { return asked_.load(); }, 30s, 5ms)) << "the keychain was asked";
  // The workers are free meanwhile and nothing is shown yet.
  testing::run_on(
      runtime_, []() -> asio::awaitable<void> { co_return; }(), 30s);
  EXPECT_FALSE(inner()->subscription.has_value());
  const std::size_t published = desktop_.emitted("state").size();

  release_keychain();
  ASSERT_TRUE(eventually([&] { return stored_url_is("https://sub.test/api/sub/x"); }, 30s, 5ms))
      << "the stored subscription in place";
  ASSERT_TRUE(eventually([&] { return seen_.refreshes == 1; }, 30s, 5ms))
      << "the start-up work followed";
  const auto states = desktop_.emitted("state");
  ASSERT_GT(states.size(), published);
  EXPECT_FALSE(states[published].payload["sub"].is_null()) << states[published].payload.dump();
}

// The page shows neither onboarding nor the list while the start reads: the read's end is
// published whatever it found, so the page learns which screen to show.
TEST_F(StoredSubscriptionTest, TheReadsEndIsPublishedWhateverItFound) {
  for (const bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "a stored subscription" : "no file");
    std::filesystem::remove(file());
    if (stored) store_one();
    inner()->sub_loading = true;
    const std::size_t before = desktop_.emitted("state").size();
    run(load_stored_subscription(app(), kRecorded));
    EXPECT_FALSE(inner()->sub_loading);
    const auto states = desktop_.emitted("state");
    ASSERT_GT(states.size(), before) << "nothing published";
    EXPECT_EQ(states[before].payload["sub_loading"], false);
    EXPECT_EQ(states[before].payload["sub"].is_null(), !stored);
  }
}

// A keychain that does not answer holds the page's wait for its bound only; the subscription
// still comes when it answers.
TEST_F(StoredSubscriptionTest, AKeychainThatHangsEndsThePagesWaitAtItsBound) {
  store_one();
  inner()->sub_loading = true;
  hold_keychain();
  runtime_.spawn(load_stored_subscription(app(), kRecorded));
  ASSERT_TRUE(eventually([&] { return asked_.load(); }, 30s, 5ms)) << "the keychain was asked";
  // The wait's end is known to the page by its publication, which follows the flag.
  ASSERT_TRUE(eventually(
      [&] {
        const auto states = desktop_.emitted("state");
        return !states.empty() && states.back().payload["sub_loading"] == false;
      },
      30s, 5ms))
      << "the wait's end published while the keychain was silent";
  EXPECT_FALSE(inner()->subscription.has_value());
  const auto waited = desktop_.emitted("state");
  EXPECT_TRUE(waited.back().payload["sub"].is_null());

  release_keychain();
  ASSERT_TRUE(eventually([&] { return stored_url_is("https://sub.test/api/sub/x"); }, 30s, 5ms))
      << "the stored subscription in place";
  ASSERT_TRUE(eventually(
      [&] {
        const auto states = desktop_.emitted("state");
        return states.size() > waited.size() && !states[waited.size()].payload["sub"].is_null();
      },
      30s, 5ms))
      << "the subscription published once the keychain answered";
}

TEST_F(StoredSubscriptionTest, AnAddStoredWhileTheKeychainIsSlowWins) {
  store_one();
  hold_keychain();
  runtime_.spawn(load_stored_subscription(app(), kRecorded));
  ASSERT_TRUE(eventually([&] { return asked_.load(); }, 30s, 5ms)) << "the keychain was asked";
  keychain_.before_lookup = nullptr;  // only the start's look-up waits

  std::optional<Subscription> added = testing::sample_subscription(1);
  const std::string added_url = added->url;
  auto committed = commit_subscription(*state_, ask_subscription_change(*state_), added, nullptr);
  ASSERT_TRUE(committed.ok()) << committed.error();
  release_keychain();

  ASSERT_TRUE(eventually([&] { return runtime_.live_tasks() == 0; }, 30s, 5ms))
      << "the start's read ended";
  EXPECT_TRUE(stored_url_is(added_url));
  EXPECT_EQ(seen_.refreshes, 0);
}

// A keyring that never answers: the start's read and an add made meanwhile each give up at the
// one bound, the add with "storage_keychain", rather than queueing behind the read's wait.
TEST_F(StoredSubscriptionTest, AnAddWhileTheKeychainHangsFailsAtTheBound) {
  Timings timings = testing::test_timings();
  timings.keychain_wait = 500ms;
  use_timings(timings);
  store_one();
  const std::string stored = testing::slurp(file());
  hold_keychain();
  runtime_.spawn(load_stored_subscription(app(), kRecorded));
  ASSERT_TRUE(eventually([&] { return asked_.load(); }, 30s, 5ms)) << "the keychain was asked";

  std::optional<Subscription> added = testing::sample_subscription(1);
  auto committed = std::async(std::launch::async, [&] {
    return commit_subscription(*state_, ask_subscription_change(*state_), added, nullptr);
  });
  const bool answered = committed.wait_for(testing::scaled(30s)) == std::future_status::ready;
  release_keychain();  // frees an add that still waits, so that the test ends
  ASSERT_TRUE(answered) << "the add waits for the keychain beyond its bound";
  auto result = committed.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "storage_keychain");
  EXPECT_EQ(testing::slurp(file()), stored) << "nothing written";
  EXPECT_TRUE(eventually(
      [&] {
        return logged(
            "stored subscription not loaded, subscription.bin kept: the keychain cannot be read: "
            "the keychain did not answer in time");
      },
      30s, 5ms))
      << "the start's read gave up";
  EXPECT_FALSE(inner()->subscription.has_value());

  // The keychain's threads let go of it before the fixture's keychain goes.
  ASSERT_TRUE(eventually([&] { return keychain_calls_in_flight() == 0; }, 30s, 5ms))
      << "the keychain's calls ended once it answered";
}

TEST_F(StoredSubscriptionTest, AFileThatDoesNotLoadIsLoggedWithItsReasonAndKept) {
  struct Case {
    const char* name;
    void (*spoil)(FakeKeychain& keychain, const std::filesystem::path& file);
    std::string reason;  // empty: no line
  };
  const Case cases[] = {
      {"no file",
       [](FakeKeychain&, const std::filesystem::path& file) { std::filesystem::remove(file); }, ""},
      {"damaged file",
       [](FakeKeychain&, const std::filesystem::path& file) {
         testing::write_file(file, std::string(40, 'x'));
       },
       "damaged: not a sealed subscription file"},
      {"altered byte",
       [](FakeKeychain&, const std::filesystem::path& file) {
         std::string bytes = testing::slurp(file);
         bytes[20] = static_cast<char>(bytes[20] ^ 1);
         testing::write_file(file, bytes);
       },
       "damaged, or sealed under another key"},
      {"no keyring",
       [](FakeKeychain& keychain, const std::filesystem::path&) {
         keychain.lookup_status = KeychainStatus::failure;
         keychain.lookup_reason = "no Secret Service (name not owned)";
       },
       "the keychain cannot be read: no Secret Service (name not owned)"},
      {"locked collection",
       [](FakeKeychain& keychain, const std::filesystem::path&) {
         keychain.lookup_status = KeychainStatus::failure;
         keychain.lookup_reason = "the keyring that holds the key is locked";
       },
       "the keychain cannot be read: the keyring that holds the key is locked"},
      {"no key",
       [](FakeKeychain& keychain, const std::filesystem::path&) { keychain.items.clear(); },
       "the key is not in the keychain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keychain_ = {};
    const std::size_t logged = log_messages().size();
    store_one();
    c.spoil(keychain_, file());
    const std::optional<std::string> before =
        std::filesystem::exists(file()) ? std::optional(testing::slurp(file())) : std::nullopt;

    run(load_stored_subscription(app(), kRecorded));

    EXPECT_FALSE(inner()->subscription.has_value());
    EXPECT_EQ(seen_.refreshes, 0);
    std::vector<std::string> lines = log_messages();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(logged));
    if (c.reason.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      EXPECT_EQ(lines,
                std::vector<std::string>{
                    "[app] stored subscription not loaded, subscription.bin kept: " + c.reason});
    }
    if (before) {
      EXPECT_EQ(testing::slurp(file()), *before) << "the file is kept as it was";
    }
  }
}

TEST_F(StartupTasksTest, TheHelperCheckFillsTheServiceObjectAndLooksHomeUp) {
  struct Case {
    const char* name;
    std::optional<std::string> hello;  // none: no helper installed
    Json service;
  };
  const Case cases[] = {
      {"no helper",
       std::nullopt,
       {{"installed", false}, {"outdated", false}, {"version", nullptr}}},
      {"current",
       "{\"ok\":true,\"version\":\"0.1.0\"}\n",
       {{"installed", true}, {"outdated", false}, {"version", "0.1.0"}}},
      {"outdated",
       "{\"ok\":true,\"version\":\"0.0.9\"}\n",
       {{"installed", true}, {"outdated", true}, {"version", "0.0.9"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir folder;
    use_helper_folder(folder.path());
    std::optional<FakeHelper> helper;
    const std::string status = "{\"ok\":true,\"running\":false,\"kill_switch\":false}\n";
    if (c.hello) {
      helper.emplace(helper_socket_in(folder.path()),
                     std::vector<testing::ConnectionScript>{{*c.hello}, {status}});
    }
    const std::size_t published = desktop_.emitted("state").size();

    run(startup_helper_check(app()));

    EXPECT_EQ(inner()->service, c.service);
    const auto states = desktop_.emitted("state");
    ASSERT_GT(states.size(), published);
    EXPECT_EQ(states[published].payload["service"], c.service);
    const std::string lang = inner()->settings.lang;
    ASSERT_TRUE(inner()->home.has_value());
    EXPECT_EQ(inner()->home->city, testing::city_in(lang));
    if (helper) {
      const auto received = helper->received();
      ASSERT_EQ(received.size(), 2u);
      EXPECT_EQ(received[0], std::vector<std::string>{"{\"cmd\":\"hello\"}\n"});
      EXPECT_EQ(received[1], std::vector<std::string>{"{\"cmd\":\"status\"}\n"});
    }
  }
}

TEST_F(StartupTasksTest, TheUpdateTimerChecksAgainAndAgain) {
  runtime_.spawn(update_check_timer(app(), kRecorded));
  EXPECT_TRUE(eventually([&] { return seen_.update_checks >= 3; }, 30s, 5ms));
}

// The update lock held by another installation or start of the user's: what an interrupted
// update left stays until the lock is let go, then goes.
TEST_F(StartupTasksTest, AnInterruptedUpdateIsFinishedOnceTheLockIsFree) {
  testing::TempDir dir;
  const std::filesystem::path executable = dir / "Pavrin.app/Contents/MacOS/pavrin";
  testing::write_file(executable, "program");
  testing::write_file(dir / "Pavrin.app/Contents/Info.plist",
                      "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" +
                          update_site_in(app().state().data_dir).identifier +
                          "</string></dict></plist>");
  const std::filesystem::path leftover = dir / ".Pavrin.app.update-Ab12Cd/Pavrin.app/x";
  testing::write_file(leftover, "half");
  // A lock of its own open file: as foreign to the application's as another process's.
  const std::filesystem::path lock = update_lock_in(app().state().data_dir);
  testing::write_file(lock, "");
  UniqueFd held(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_SH), 0);
  EXPECT_FALSE(finish_interrupted_update(executable, app().state().data_dir).done);
  runtime_.spawn(interrupted_update_timer(app(), executable));
  EXPECT_TRUE(eventually([&] { return runtime_.live_tasks() == 1; }, 10s, 5ms));
  EXPECT_TRUE(std::filesystem::exists(leftover));
  held.reset();
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(leftover); }, 30s, 5ms))
      << "the leftover staging folder is still there";
  EXPECT_TRUE(
      eventually([&] { return logged("what an interrupted update left is cleaned up"); }, 30s, 5ms))
      << "no log line";
  EXPECT_TRUE(eventually([&] { return runtime_.live_tasks() == 0; }, 30s, 5ms));
}

// Each tick ends with the expiry check, which records the day; clearing it shows the next.
class SubscriptionTimerTest : public StartupTasksTest {
 protected:
  void subscribe_updated(std::int64_t seconds_ago, std::uint32_t interval_h) {
    subscribe({{.id = "de1"}});
    auto in = inner();
    in->subscription->info.update_interval_h = interval_h;
    in->subscription->info.updated_at = static_cast<std::int64_t>(unix_now()) - seconds_ago;
    in->subscription->info.expire = 1;  // long expired: every tick records the day
  }
  bool ticked() {
    inner()->settings.expiry_notice_day = 0;
    return eventually([&] { return inner()->settings.expiry_notice_day != 0; }, 30s, 5ms);
  }
};

TEST_F(SubscriptionTimerTest, RefreshesOnceTheIntervalHasPassed) {
  struct Case {
    const char* name;
    std::int64_t seconds_ago;
    bool due;
  };
  const Case cases[] = {
      {"11 h 55 min of 12 h", 11 * 3600 + 55 * 60, false},
      {"in the future", -3600, false},
      {"12 h 1 min of 12 h", 12 * 3600 + 60, true},
  };
  // Not-due cases first: the one timer sees each subscription in turn.
  runtime_.spawn(subscription_refresh_timer(app(), kRecorded));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen_.refreshes = 0;
    subscribe_updated(c.seconds_ago, 12);
    if (c.due) {
      EXPECT_TRUE(eventually([&] { return seen_.refreshes >= 1; }, 30s, 5ms));
    } else {
      ASSERT_TRUE(ticked());
      ASSERT_TRUE(ticked());
      EXPECT_EQ(seen_.refreshes, 0);
    }
  }
}

TEST_F(SubscriptionTimerTest, WithoutASubscriptionItOnlyTicks) {
  runtime_.spawn(subscription_refresh_timer(app(), kRecorded));
  // The timer's task stays alive, refreshing nothing, until the runtime ends it.
  ASSERT_TRUE(eventually([&] { return runtime_.live_tasks() == 1; }, 10s, 5ms));
  runtime_.shutdown();
  EXPECT_EQ(runtime_.live_tasks(), 0u);
  EXPECT_EQ(seen_.refreshes, 0);
  EXPECT_TRUE(desktop_.notices().empty());
}

}  // namespace
}  // namespace pavrin
