#pragma once
// The application spine without a real desktop: a recording desktop, an AppState over a temp
// data directory and an in-memory keychain, and replies that can be waited for.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fake_mac.h"
#include "macos/network.h"
#include "pavrin/testing/temp_dir.h"
#include "state/app.h"
#include "state/desktop.h"
#include "subscription_fixtures.h"

namespace pavrin::testing {

class FakeWindow final : public WindowControl {
 public:
  Status show() override {
    return record("show", [&] { visible = true; });
  }
  Status hide() override {
    return record("hide", [&] { visible = false; });
  }
  Status unminimize() override {
    return record("unminimize", [&] { minimized = false; });
  }
  Status set_focus() override {
    return record("set_focus", [&] { focused = true; });
  }
  Result<bool> is_visible() override { return ask(visible, fail_visible); }
  Result<bool> is_minimized() override { return ask(minimized, fail_minimized); }
  Result<bool> is_focused() override { return ask(focused, fail_focused); }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex);
    return calls_;
  }

  std::mutex mutex;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool fail_visible = false;
  bool fail_minimized = false;
  bool fail_focused = false;

 private:
  template <class F>
  Status record(const char* what, F change) {
    std::lock_guard lock(mutex);
    calls_.emplace_back(what);
    change();
    return {};
  }
  Result<bool> ask(bool value, bool fail) {
    std::lock_guard lock(mutex);
    if (fail) return unexpected("no answer");
    return value;
  }
  std::vector<std::string> calls_;
};

class FakeTray final : public TrayControl {
 public:
  Status set_tooltip(std::string text) override {
    std::lock_guard lock(mutex);
    tooltip = std::move(text);
    return {};
  }
  Status set_item_text(std::string_view id, std::string text) override {
    std::lock_guard lock(mutex);
    items[std::string(id)] = std::move(text);
    return {};
  }
  std::mutex mutex;
  std::string tooltip;
  std::map<std::string, std::string> items;
};

struct Emitted {
  std::string event;
  Json payload;
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();  // when emitted
};

class FakeDesktop final : public Desktop {
 public:
  Status create_window(const shell::WindowOptions& options) override {
    std::lock_guard lock(mutex_);
    window_options = options;
    windows_[options.label] = std::make_shared<FakeWindow>();
    return {};
  }
  Result<std::shared_ptr<TrayControl>> create_tray(shell::TrayOptions options) override {
    std::lock_guard lock(mutex_);
    auto tray = std::make_shared<FakeTray>();
    for (const auto& item : options.menu) tray->items[item.id] = item.text;
    tray->tooltip = options.tooltip;
    trays_[options.id] = tray;
    tray_options = std::move(options);
    return std::shared_ptr<TrayControl>(tray);
  }
  std::shared_ptr<WindowControl> window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  std::shared_ptr<TrayControl> tray(std::string_view id) override {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(std::string(id));
    return it == trays_.end() ? nullptr : it->second;
  }
  void emit(std::string_view event, const Json& payload) override {
    if (slow_delivery) {
      // A delivery that takes a while, as a real one can, lets a later one overtake it.
      thread_local std::minstd_rand jitter(std::random_device{}());
      std::this_thread::sleep_for(std::chrono::microseconds(jitter() % 200));
    }
    std::lock_guard lock(mutex_);
    emitted_.push_back({std::string(event), payload});
  }
  void notify(std::string title, std::string body) override {
    std::lock_guard lock(mutex_);
    notices_.emplace_back(std::move(title), std::move(body));
  }
  // The job runs at once on the asking thread, one job at a time, as on a main thread.
  void post_to_main(std::function<void()> job) override {
    std::lock_guard lock(main_thread_);
    job();
  }
  void exit(int status) override {
    std::lock_guard lock(mutex_);
    exits_.push_back(status);
  }
  Status set_start_at_login(bool on) override {
    std::lock_guard lock(mutex_);
    login_calls_.push_back(on);
    return {};
  }

  std::shared_ptr<FakeWindow> main_window() {
    if (!window("main")) {
      shell::WindowOptions o;
      o.label = "main";
      (void)create_window(o);
    }
    return std::static_pointer_cast<FakeWindow>(window("main"));
  }
  std::shared_ptr<FakeTray> main_tray() { return std::static_pointer_cast<FakeTray>(tray("main")); }

  std::vector<Emitted> emitted(std::string_view event) {
    std::lock_guard lock(mutex_);
    std::vector<Emitted> out;
    for (const auto& e : emitted_) {
      if (e.event == event) out.push_back(e);
    }
    return out;
  }
  std::vector<std::pair<std::string, std::string>> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  std::vector<int> exits() {
    std::lock_guard lock(mutex_);
    return exits_;
  }
  std::vector<bool> login_calls() {
    std::lock_guard lock(mutex_);
    return login_calls_;
  }

  std::optional<shell::WindowOptions> window_options;
  std::optional<shell::TrayOptions> tray_options;
  std::atomic<bool> slow_delivery{false};

 private:
  std::recursive_mutex main_thread_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  std::map<std::string, std::shared_ptr<FakeTray>> trays_;
  std::vector<Emitted> emitted_;
  std::vector<std::pair<std::string, std::string>> notices_;
  std::vector<int> exits_;
  std::vector<bool> login_calls_;
};

// A command call's answer: (ok, value or error as JSON text); none when none came in time.
using CommandAnswer = std::optional<std::pair<bool, std::string>>;

// The resolved value; fails the test, naming the command, on a rejection or no answer.
inline Json answer_value(const CommandAnswer& a, std::string_view name = {}) {
  EXPECT_TRUE(a && a->first) << name << (name.empty() ? "" : ": ") << (a ? a->second : "no answer");
  return a && a->first ? Json::parse(a->second) : Json("no answer");
}

// The rejection's text; fails the test, naming the command, on a resolution or no answer.
inline std::string answer_error(const CommandAnswer& a, std::string_view name = {}) {
  EXPECT_TRUE(a && !a->first) << name << (name.empty() ? "" : ": ")
                              << (a ? a->second : "no answer");
  return a && !a->first ? Json::parse(a->second).get<std::string>() : std::string();
}

// One answer of a command call, waited for.
class ReplyProbe {
 public:
  ReplyProbe()
      : reply_([this](bool ok, std::string text) {
          const auto now = std::chrono::steady_clock::now();
          std::lock_guard lock(mutex_);
          answered_at_ = now;
          answer_ = {ok, std::move(text)};
          cv_.notify_all();
        }) {}

  [[nodiscard]] const shell::Reply& reply() const { return reply_; }
  // When the command answered, on its own thread; read after wait() has returned the answer.
  [[nodiscard]] std::chrono::steady_clock::time_point answered_at() {
    std::lock_guard lock(mutex_);
    return answered_at_;
  }

  CommandAnswer wait(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return answer_.has_value(); });
    return answer_;
  }
  Json value() { return answer_value(wait()); }
  std::string error() { return answer_error(wait()); }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  CommandAnswer answer_;
  std::chrono::steady_clock::time_point answered_at_;
  shell::Reply reply_;
};

class SpineTest : public ::testing::Test {
 protected:
  SpineTest() : runtime_(2, 2) {
    log_ = std::make_shared<LogSink>();
    state_ = std::make_unique<AppState>(
        AppStateParts{
            .data_dir = dir_.path(),
            .device = DeviceInfo{"0123456789abcdef0123456789abcdef", "14.5", "Test Mac"},
            .xray_dir = dir_.path() / "xray",
            .version = "0.2.13-macos.1",
            .log = log_,
            .failover_tx = std::make_shared<FailureQueue>(runtime_.executor()),
            .presence_tx = std::make_shared<PresenceChannel>(runtime_.executor(), PresenceValue{}),
            .system_root = mac_.root(),
            .subscription_key = SubscriptionKeyItem{&keychain_, subscription_key_query()},
            .timings = Timings{},
            .helper = HelperClientConfig{},
        },
        InnerState{});
  }

  ~SpineTest() override { runtime_.shutdown(); }

  App app() { return App(desktop_, runtime_, *state_); }
  // The state mutex, for setting a test up and reading results.
  Guarded<InnerState>::Locked inner() { return state_->inner.lock(); }

  // The log lines, without their stamps.
  std::vector<std::string> log_messages() {
    std::vector<std::string> out;
    for (const std::string& line : log_->lines()) out.push_back(line.substr(21));
    return out;
  }

  TempDir dir_;
  FakeMac mac_;  // the stand-in networksetup's state: one active service, "Wi-Fi"
  FakeKeychain keychain_;
  FakeDesktop desktop_;
  // Outlives the state: the channels in it are bound to its executor. Stopped first (in the
  // destructor), since its tasks use everything here.
  Runtime runtime_;
  LogSinkPtr log_;
  std::unique_ptr<AppState> state_;
};

// The user's corporate proxy on Wi-Fi, then ours over it; returns the user's as backed up.
inline ProxyBackup set_our_proxy(const FakeMac& mac) {
  nlohmann::ordered_json user = {
      {"web",
       {{"enabled", true}, {"server", "proxy.corp"}, {"port", 8080}, {"authenticated", false}}}};
  mac.set_services({active_service("Wi-Fi", user)});
  ProxyBackup backup = snapshot_system_proxy(mac.root());
  nlohmann::ordered_json ours = {
      {"web",
       {{"enabled", true}, {"server", "127.0.0.1"}, {"port", 17809}, {"authenticated", false}}},
      {"secure",
       {{"enabled", true}, {"server", "127.0.0.1"}, {"port", 17809}, {"authenticated", false}}}};
  mac.set_services({active_service("Wi-Fi", ours)});
  return backup;
}

}  // namespace pavrin::testing
