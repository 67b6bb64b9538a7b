// The system proxy stays the user's whatever lands while one of its networksetup writes is
// slow: for each kind of user, a write of a connect's proxy set or of a disconnect's give-back
// is held, another operation runs meanwhile, the write is released, and once all is quiet the
// Mac holds either the user's own settings (nothing connected, no backup left) or the core's
// proxy with the user's backup on disk; the next start's recovery finds nothing to do, or
// gives every service back.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "commands/commands.h"
#include "engine/proxy_check.h"
#include "engine/system_proxy_owner.h"
#include "engine_fixture.h"
#include "pavrin/testing/time_scale.h"
#include "proxy_users.h"
#include "support/socks5_server.h"

namespace pavrin {
namespace {

using namespace std::chrono_literals;
using testing::effective;
using testing::EngineTest;
using testing::eventually;
using testing::kProxyUsers;

// Which write is held.
enum class Hold : std::uint8_t {
  set_first,          // the connect's first proxy write
  set_before_bypass,  // its secure web proxy written, the bypass list not yet
  set_last,           // its last write
  give_back_first,    // a disconnect's first write giving the user's settings back
  give_back_last,     // its last
};

// What the user does meanwhile.
enum class Op : std::uint8_t {
  disconnect,
  disconnect_then_dead,  // Disconnect, then Connect to a server that does not answer
  connect_other,         // Connect to another server
  quit,
  core_crash,
};

const char* hold_name(Hold h) {
  switch (h) {
    case Hold::set_first:
      return "set_first";
    case Hold::set_before_bypass:
      return "set_before_bypass";
    case Hold::set_last:
      return "set_last";
    case Hold::give_back_first:
      return "give_back_first";
    case Hold::give_back_last:
      return "give_back_last";
  }
  return "?";
}

const char* op_name(Op op) {
  switch (op) {
    case Op::disconnect:
      return "disconnect";
    case Op::disconnect_then_dead:
      return "disconnect_then_dead";
    case Op::connect_other:
      return "connect_other";
    case Op::quit:
      return "quit";
    case Op::core_crash:
      return "core_crash";
  }
  return "?";
}

bool holds_set(Hold h) {
  return h == Hold::set_first || h == Hold::set_before_bypass || h == Hold::set_last;
}

class ProxyInterleaving : public EngineTest,
                          public ::testing::WithParamInterface<std::tuple<std::size_t, Hold>> {
 protected:
  ProxyInterleaving() {
    Timings t = testing::test_timings();
    // A crashed core is noticed at once; the proxy check's reads stay out of the way.
    t.monitor_tick = 20ms;
    t.proxy_check_ticks = 1'000'000;
    t.exit_limit = 20s;
    use_timings(t);
  }

  void SetUp() override {
    user_ = &kProxyUsers[std::get<0>(GetParam())];
    hold_ = std::get<1>(GetParam());
    mac_.set_services(user_->services);
    original_ = snapshot_system_proxy(mac_.root()).services;
    ASSERT_FALSE(original_.empty());
    subscribe({{.id = "a"}, {.id = "b"}, {.id = "dead", .dead = true}});
  }

  std::future<std::optional<std::string>> connect_in_background(std::string id) {
    return asio::co_spawn(runtime_.executor(),
                          connect_with_failover(app(), std::move(id), std::nullopt, {}, false),
                          asio::use_future);
  }

  [[nodiscard]] std::filesystem::path held_file() const {
    return mac_.state_dir() / "networksetup" / "held";
  }

  // The Mac and the application as a fresh start finds them.
  void reset() {
    stop_connection(app());
    // The row's cores are gone before the next row starts: a superseded core still dying could
    // hold the port the next core is given.
    (void)eventually([&] { return cores_gone(); }, 10s, 5ms);
    mac_.remove_knob("hold-call");
    std::filesystem::remove(held_file());
    mac_.set_services(user_->services);
    {
      auto in = inner();
      in->settings.proxy_backup.reset();
      in->proxy_marked = false;
      in->conn = ConnectionState{};
    }
    save_settings(app());
    mark_log();
  }

  // The number of the write to hold, counted from the operation that holds it.
  [[nodiscard]] std::size_t write_to_hold() const {
    constexpr std::size_t kPerService = 6;
    switch (hold_) {
      case Hold::set_first:
      case Hold::give_back_first:
        return 1;
      case Hold::set_before_bypass:
        return kPerService - 1;
      case Hold::set_last:
        return kPerService * original_.size();
      case Hold::give_back_last:
        return give_back_writes_;
    }
    return 1;
  }

  // The writes of a disconnect's give-back for this user.
  void count_give_back_writes() {
    ASSERT_EQ(connect("a"), std::nullopt);
    mac_.forget_calls();
    stop_connection(app());
    give_back_writes_ = mac_.writes().size();
    ASSERT_GT(give_back_writes_, 0u);
    reset();
  }

  void kill_core() {
    std::optional<std::uint32_t> pid;
    {
      auto in = inner();
      pid = in->core ? std::optional(static_cast<std::uint32_t>(in->core->process.pid()))
                     : in->core_pid;
    }
    if (pid && *pid > 1) (void)::kill(static_cast<pid_t>(*pid), SIGKILL);
  }

  // Waits until `more` callers beyond `busy` line up at the system proxy's owner.
  void line_up(std::size_t busy, std::size_t more) {
    (void)eventually([&] { return app().state().proxy_turns.busy() >= busy + more; }, 5s, 2ms);
  }

  void run_row(Op op) {
    std::vector<std::future<std::optional<std::string>>> connects;
    std::future<void> stopping;
    std::future<void> other;
    // Declared after the futures, so that it lets a held write go before they are waited for.
    struct Release {
      ProxyInterleaving* test;
      ~Release() {
        test->mac_.remove_knob("hold-call");
        std::filesystem::remove(test->held_file());
      }
    } release{this};

    const std::string count = std::to_string(write_to_hold()) + "\n";
    if (holds_set(hold_)) {
      mac_.knob("hold-call", count);
      connects.push_back(connect_in_background("a"));
    } else {
      ASSERT_EQ(connect("a"), std::nullopt);
      mac_.knob("hold-call", count);
      stopping = std::async(std::launch::async, [this] { stop_connection(app()); });
    }
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(held_file()); }, 30s, 2ms));

    // The operation runs beside the held write; what waits for it runs on a thread of its own
    // and is given the time to line up before the write goes on.
    const std::size_t busy = app().state().proxy_turns.busy();
    switch (op) {
      case Op::disconnect:
        other = std::async(std::launch::async, [this] { stop_connection(app()); });
        line_up(busy, 1);
        break;
      case Op::disconnect_then_dead:
        other = std::async(std::launch::async, [this] { stop_connection(app()); });
        line_up(busy, 1);
        connects.push_back(connect_in_background("dead"));
        line_up(busy, 2);  // the final failure's give-back
        break;
      case Op::connect_other:
        connects.push_back(connect_in_background("b"));
        line_up(busy, 1);
        break;
      case Op::quit:
        other = std::async(std::launch::async, [this] {
          quit_app(app());
          end_at_exit(app());  // the exit step, as the ending event loop runs it
        });
        line_up(busy, 1);
        break;
      case Op::core_crash:
        kill_core();
        break;
    }
    std::filesystem::remove(held_file());

    for (auto& c : connects) ASSERT_EQ(c.wait_for(60s), std::future_status::ready);
    if (other.valid()) {
      ASSERT_EQ(other.wait_for(60s), std::future_status::ready);
    }
    if (stopping.valid()) {
      ASSERT_EQ(stopping.wait_for(60s), std::future_status::ready);
    }
    // Quiet: nothing at the system proxy's owner, no attempt under way, a crash noticed, and
    // an ended connection's give-back done (a teardown publishes "error" before its turn).
    ASSERT_TRUE(eventually(
        [&] {
          const ConnStatus s = conn().status;
          return app().state().proxy_turns.idle() && s != ConnStatus::connecting &&
                 !(op == Op::core_crash && s == ConnStatus::on) &&
                 (s == ConnStatus::on || settings_file()["proxy_backup"].is_null());
        },
        30s, 5ms));
    expect_users_or_connected(op);
  }

  void expect_users_or_connected(Op op) {
    const Json stored = settings_file()["proxy_backup"];
    if (conn().status == ConnStatus::on) {
      EXPECT_NE(op, Op::quit);
      const auto ports = core_ports();
      ASSERT_TRUE(ports.has_value());
      EXPECT_EQ(proxy_status_of(snapshot_system_proxy(mac_.root()).services, ports->http),
                ProxyStatus::ours());
      ASSERT_FALSE(stored.is_null()) << "connected without the user's backup on disk";
      expect_users_own(proxy_backup_from_json(stored).value().services);
      // The program dies here: the next start gives every service back.
      die_now();
      Settings settings = load_settings_file(dir_.path());
      LogSink log;
      EXPECT_EQ(recover_system_proxy(mac_.root(), settings, dir_.path(), log),
                ProxyRecovery::given_back);
      expect_users_own();
      return;
    }
    expect_users_own();
    EXPECT_TRUE(stored.is_null()) << stored.dump();
    Settings settings = load_settings_file(dir_.path());
    LogSink log;
    EXPECT_EQ(recover_system_proxy(mac_.root(), settings, dir_.path(), log),
              ProxyRecovery::no_backup);
    expect_no_core_left();
  }

  void expect_users_own() { expect_users_own(snapshot_system_proxy(mac_.root()).services); }
  void expect_users_own(const std::vector<Service>& now) {
    ASSERT_EQ(now.size(), original_.size());
    for (std::size_t i = 0; i < now.size(); ++i) {
      EXPECT_EQ(effective(now[i], original_[i]), original_[i]) << now[i].name;
    }
  }

  // The connection ends as a killed program's would: the core gone, nothing given back.
  void die_now() {
    std::optional<KeptCore> core;
    {
      auto in = inner();
      ++in->generation;
      core = std::exchange(in->core, std::nullopt);
      in->conn = ConnectionState{};
      in->settings.proxy_backup.reset();
      in->proxy_marked = false;
    }
    if (core) kill_and_reap_core(std::move(core->process));
  }

  const testing::ProxyUser* user_ = nullptr;
  Hold hold_ = Hold::set_first;
  std::vector<Service> original_;
  std::size_t give_back_writes_ = 0;
};

TEST_P(ProxyInterleaving, TheUsersSettingsSurviveEveryOperation) {
  if (hold_ == Hold::give_back_last) count_give_back_writes();
  std::vector<Op> ops{Op::disconnect, Op::disconnect_then_dead, Op::connect_other, Op::quit,
                      Op::core_crash};
  // A give-back runs once the connection's core is gone: a crash adds nothing there.
  if (!holds_set(hold_)) ops.pop_back();
  for (const Op op : ops) {
    {
      SCOPED_TRACE(std::string(user_->name) + ", " + hold_name(hold_) + ", " + op_name(op));
      run_row(op);
    }
    reset();
    if (HasFailure()) break;  // one broken row tells the story
  }
}

// A write of a disconnect's give-back refused (a host, a state, the automatic configuration, the
// bypass list: each in turn), then Quit, for each kind of user: the refusal lifted before Quit,
// or lasting until after it and lifted before the next start. Either way the user ends with
// their own settings, and the backup stays on disk exactly as long as some service is not
// theirs yet.
class GiveBackRefused : public EngineTest, public ::testing::WithParamInterface<std::size_t> {
 protected:
  GiveBackRefused() {
    // Every row quits on the same state, whose exit deadline is fixed at the first Quit: it
    // lasts for all of them, so that no row's give-back is stopped at it.
    Timings t = testing::test_timings();
    t.exit_limit = std::chrono::minutes(10);
    use_timings(t);
  }

  void SetUp() override {
    user_ = &kProxyUsers[GetParam()];
    mac_.set_services(user_->services);
    original_ = snapshot_system_proxy(mac_.root()).services;
  }

  // The system proxy set as a connection sets it, at the configured HTTP port.
  void set_proxy() {
    const std::uint64_t generation = inner()->generation;
    const std::uint16_t port = inner()->settings.http_port;
    const auto applied = set_system_proxy_for(app(), generation, port);
    ASSERT_TRUE(applied.has_value());
    ASSERT_TRUE(applied->ok()) << applied->error();
    ASSERT_EQ((*applied)->status, ProxyStatus::ours());
  }

  // The leading arguments ("-setsecurewebproxystate\tWi-Fi") of each write of a give-back.
  std::vector<std::string> give_back_writes() {
    set_proxy();
    mac_.forget_calls();
    stop_connection(app());
    std::vector<std::string> out;
    for (const std::string& line : mac_.writes()) {
      const auto first_tab = line.find('\t');
      const std::string leading = line.substr(0, line.find('\t', first_tab + 1));
      if (std::find(out.begin(), out.end(), leading) == out.end()) out.push_back(leading);
    }
    return out;
  }

  void quit() {
    quit_app(app());
    end_at_exit(app());
  }

  void expect_users_own() {
    const auto now = snapshot_system_proxy(mac_.root()).services;
    ASSERT_EQ(now.size(), original_.size());
    for (std::size_t i = 0; i < now.size(); ++i) {
      EXPECT_EQ(effective(now[i], original_[i]), original_[i]) << now[i].name;
    }
  }

  const testing::ProxyUser* user_ = nullptr;
  std::vector<Service> original_;
};

TEST_P(GiveBackRefused, TheUsersSettingsComeBackByQuitOrTheNextStart) {
  const std::vector<std::string> writes = give_back_writes();
  ASSERT_FALSE(writes.empty());
  for (const std::string& refused : writes) {
    for (const bool lifted_before_quit : {true, false}) {
      SCOPED_TRACE(std::string(user_->name) + ", refused: " + refused +
                   (lifted_before_quit ? ", lifted before Quit" : ", lifted after Quit"));
      mac_.set_services(user_->services);
      set_proxy();
      mac_.knob("fail-calls", refused + "\n");
      stop_connection(app());
      EXPECT_FALSE(settings_file()["proxy_backup"].is_null()) << "the disconnect's give-back";
      if (lifted_before_quit) mac_.remove_knob("fail-calls");
      quit();
      // Kept exactly while some service is not the user's own yet.
      const bool kept = !settings_file()["proxy_backup"].is_null();
      if (!kept) expect_users_own();
      EXPECT_TRUE(!kept || !lifted_before_quit) << "after Quit";
      mac_.remove_knob("fail-calls");
      // The next start.
      Settings settings = load_settings_file(dir_.path());
      LogSink log;
      const ProxyRecovery recovered = recover_system_proxy(mac_.root(), settings, dir_.path(), log);
      if (kept) {
        EXPECT_EQ(recovered, ProxyRecovery::given_back);
      } else {
        EXPECT_EQ(recovered, ProxyRecovery::no_backup);
      }
      expect_users_own();
      EXPECT_TRUE(load_settings_file(dir_.path()).proxy_backup == std::nullopt);
      // The next row starts as a fresh start would.
      {
        auto in = inner();
        in->settings.proxy_backup.reset();
        in->proxy_marked = false;
      }
      if (HasFailure()) return;  // one broken row tells the story
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Users, GiveBackRefused,
                         ::testing::Range<std::size_t>(0, testing::kProxyUserCount),
                         [](const ::testing::TestParamInfo<std::size_t>& user) {
                           std::string name = kProxyUsers[user.param].name;
                           for (char& c : name) {
                             if (c == ' ') c = '_';
                           }
                           return name;
                         });

class ProxyOwnerTurns : public EngineTest {
 protected:
  [[nodiscard]] std::filesystem::path held_file() const {
    return mac_.state_dir() / "networksetup" / "held";
  }
  void wait_held() {
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(held_file()); }, 30s, 2ms))
        << "the held networksetup call";
  }
  void line_up(std::size_t callers) {
    ASSERT_TRUE(eventually([&] { return app().state().proxy_turns.busy() >= callers; }, 30s, 2ms))
        << "callers at the system proxy's owner: " << app().state().proxy_turns.busy();
  }
  std::future<std::optional<std::string>> connect_in_background(std::string id) {
    return asio::co_spawn(runtime_.executor(),
                          connect_with_failover(app(), std::move(id), std::nullopt, {}, false),
                          asio::use_future);
  }
  void expect_users_own(const std::vector<Service>& user) {
    const auto now = snapshot_system_proxy(mac_.root()).services;
    ASSERT_EQ(now.size(), user.size());
    for (std::size_t i = 0; i < now.size(); ++i) {
      EXPECT_EQ(effective(now[i], user[i]), user[i]) << now[i].name;
    }
  }
};

// Connected on one HTTP port, reconnecting to another server whose core takes another port,
// its set held; Disconnect meanwhile gives back what that set wrote (the backup, the mark and
// the new port read in the give-back's own turn).
TEST_F(ProxyOwnerTurns, ADisconnectBehindAReconnectsSetGivesBackTheNewPort) {
  subscribe({{.id = "a"}, {.id = "b"}});
  const auto user = snapshot_system_proxy(mac_.root()).services;
  {
    // The configured port is another program's for the first connection.
    testing::TestSocks5Server holder;
    const std::uint16_t configured = inner()->settings.http_port;
    inner()->settings.http_port = holder.port();
    ASSERT_EQ(connect("a"), std::nullopt);
    inner()->settings.http_port = configured;
  }
  // One lock at a time: the configured port read before the core's ports.
  const std::uint16_t configured = inner()->settings.http_port;
  ASSERT_NE(core_ports()->http, configured);
  mac_.knob("hold-call", "-setwebproxy\tWi-Fi\n");
  auto reconnect = connect_in_background("b");
  wait_held();
  auto disconnect = std::async(std::launch::async, [this] { stop_connection(app()); });
  line_up(2);
  std::filesystem::remove(held_file());
  ASSERT_EQ(disconnect.wait_for(60s), std::future_status::ready) << "the disconnect";
  ASSERT_EQ(reconnect.wait_for(60s), std::future_status::ready) << "the reconnect";
  EXPECT_EQ(conn().status, ConnStatus::off);
  expect_users_own(user);
  EXPECT_TRUE(settings_file()["proxy_backup"].is_null());
}

// Quit while a connect's set waits in a networksetup call past the exit's deadline, alone or
// after a Disconnect (a termination signal quits the same way, on the same main thread): the
// Disconnect never holds the main thread behind the set's turn, Quit and the exit step end by
// that deadline while the set still hangs, and the next start gives the user back their
// settings.
class QuitBehindAHungSet : public ProxyOwnerTurns, public ::testing::WithParamInterface<bool> {};

TEST_P(QuitBehindAHungSet, EndsByItsDeadline) {
  const bool disconnect_first = GetParam();
  Timings t = testing::test_timings();
  t.exit_limit = 200ms;
  use_timings(t);
  subscribe({{.id = "a"}});
  const auto user = snapshot_system_proxy(mac_.root()).services;
  mac_.knob("hold-call", "-setwebproxy\tWi-Fi\n");
  auto connecting = connect_in_background("a");
  wait_held();
  struct Release {
    std::filesystem::path held;
    ~Release() { std::filesystem::remove(held); }
  } release{held_file()};

  // The main thread dispatches Disconnect and goes on.
  testing::ReplyProbe disconnect_reply;
  std::future<bool> dispatched;  // waited for at the end, once the set is let go
  if (disconnect_first) {
    dispatched = std::async(std::launch::async, [&] {
      shell::CommandCall call{"main", "disconnect", Json::object(), disconnect_reply.reply()};
      return dispatch_command(app(), call);
    });
    EXPECT_EQ(dispatched.wait_for(testing::scaled(10s)), std::future_status::ready)
        << "the Disconnect held the main thread behind the set";
  }
  auto quitting = std::async(std::launch::async, [this] {
    quit_app(app());
    end_at_exit(app());
  });
  const bool ended = quitting.wait_for(testing::scaled(10s)) == std::future_status::ready;
  const bool still_held = std::filesystem::exists(held_file());
  std::filesystem::remove(held_file());
  ASSERT_TRUE(ended) << "Quit and the exit step did not end while the set was held";
  EXPECT_TRUE(still_held) << "the set was let go before Quit ended";
  EXPECT_FALSE(settings_file()["proxy_backup"].is_null()) << "the backup on disk after the exit";
  ASSERT_EQ(connecting.wait_for(60s), std::future_status::ready) << "the connect";
  if (disconnect_first) {
    ASSERT_EQ(dispatched.wait_for(60s), std::future_status::ready) << "the dispatch";
    ASSERT_TRUE(disconnect_reply.wait(testing::scaled(60s)).has_value()) << "Disconnect's answer";
  }
  ASSERT_TRUE(eventually([&] { return app().state().proxy_turns.idle(); }, 30s, 5ms));
  // The program is gone. The set's write went on after the exit, pointing the Mac at a core
  // that is gone (the Disconnect queued behind it gave back what it wrote): the next start gives
  // every service back.
  Settings settings = load_settings_file(dir_.path());
  LogSink log;
  const ProxyRecovery recovered = recover_system_proxy(mac_.root(), settings, dir_.path(), log);
  if (!disconnect_first) {
    EXPECT_EQ(recovered, ProxyRecovery::given_back);
  }
  expect_users_own(user);
}

std::string quit_row_name(const ::testing::TestParamInfo<bool>& row) {
  return row.param ? "AfterADisconnect" : "Alone";
}

INSTANTIATE_TEST_SUITE_P(Rows, QuitBehindAHungSet, ::testing::Bool(), quit_row_name);

// A give-back with one write refused keeps the backup and the mark (Wi-Fi's web proxy stays at
// the local proxy); the refusal is lifted, and the user changes Wi-Fi by hand. Whatever comes
// next, the user's hand change stays, every entry still at the local proxy goes back, and no
// backup is left once every service is the user's.
class AfterAFailedGiveBack : public EngineTest {
 protected:
  enum class Then : std::uint8_t {
    crash_and_start,
    crash_and_start_still_refused,  // the refusal lasts past the first start
    connect_and_disconnect,
    // The refusal lasts past a start, which keeps the backup; then the hand edit.
    restart_then_connect_and_disconnect,
  };
  struct Row {
    const char* name;
    std::vector<std::string> hand_edit;  // the user's networksetup call
    void (*edited)(Service& wifi);       // what it leaves on Wi-Fi
    Then then;
  };

  void SetUp() override {
    subscribe({{.id = "a"}});
    user_ = nlohmann::ordered_json::parse(mac_.services_file())["services"];
  }

  static void bypass_edited(Service& wifi) { wifi.bypass.emplace_back("new.corp"); }
  static void web_edited(Service& wifi) { wifi.web = {true, "other.corp", 9090, false}; }

  // The next start, with the settings as the killed program left them on disk.
  ProxyRecovery start() {
    Settings settings = load_settings_file(dir_.path());
    LogSink log;
    return recover_system_proxy(mac_.root(), settings, dir_.path(), log);
  }

  void run(const Row& row) {
    mac_.set_services(user_);
    std::vector<Service> expected = snapshot_system_proxy(mac_.root()).services;
    ASSERT_EQ(expected.front().name, "Wi-Fi");
    row.edited(expected.front());

    ASSERT_EQ(connect("a"), std::nullopt);
    mac_.knob("fail-calls", "-setwebproxy\tWi-Fi\n");
    stop_connection(app());
    ASSERT_FALSE(settings_file()["proxy_backup"].is_null()) << "the failed give-back's backup";
    if (row.then == Then::restart_then_connect_and_disconnect) {
      ASSERT_EQ(start(), ProxyRecovery::kept);
      restart();
    }
    if (row.then != Then::crash_and_start_still_refused) mac_.remove_knob("fail-calls");
    ASSERT_TRUE(run_networksetup(mac_.root(), row.hand_edit)) << "the hand edit";

    switch (row.then) {
      case Then::crash_and_start:
        EXPECT_EQ(start(), ProxyRecovery::given_back);
        break;
      case Then::crash_and_start_still_refused:
        // Wi-Fi still holds the dead local proxy: the backup stays for the next start.
        EXPECT_EQ(start(), ProxyRecovery::kept);
        EXPECT_FALSE(settings_file()["proxy_backup"].is_null()) << "after the first start";
        mac_.remove_knob("fail-calls");
        EXPECT_EQ(start(), ProxyRecovery::given_back);
        break;
      case Then::connect_and_disconnect:
      case Then::restart_then_connect_and_disconnect:
        ASSERT_EQ(connect("a"), std::nullopt);
        EXPECT_EQ(conn().status, ConnStatus::on);
        stop_connection(app());
        break;
    }
    const auto now = snapshot_system_proxy(mac_.root()).services;
    ASSERT_EQ(now.size(), expected.size());
    for (std::size_t i = 0; i < now.size(); ++i) {
      EXPECT_EQ(effective(now[i], expected[i]), expected[i]) << now[i].name;
    }
    EXPECT_TRUE(settings_file()["proxy_backup"].is_null());
    EXPECT_EQ(start(), ProxyRecovery::no_backup);
  }

  // The engine as a new run finds it after the start's recovery: the backup from the file,
  // nothing else of the run before.
  void restart() {
    auto in = inner();
    in->settings.proxy_backup = load_settings_file(dir_.path()).proxy_backup;
    in->proxy_marked = false;
    in->proxy_port = 0;
    in->proxy_give_back_pending = false;
    adopt_recovered_backup(*in, ProxyRecovery::kept);
  }

  // A fresh start for the next row.
  void reset() {
    mac_.remove_knob("fail-calls");
    auto in = inner();
    in->settings.proxy_backup.reset();
    in->proxy_marked = false;
    in->proxy_give_back_pending = false;
  }

  nlohmann::ordered_json user_;
};

TEST_F(AfterAFailedGiveBack, AHandChangeStaysAndTheLocalProxyGoesBack) {
  const std::vector<std::string> bypass{"-setproxybypassdomains", "Wi-Fi", "*.corp", "intranet",
                                        "new.corp"};
  const std::vector<std::string> web{"-setwebproxy", "Wi-Fi", "other.corp", "9090"};
  const Row rows[] = {
      {"bypass list edited, crash, start", bypass, bypass_edited, Then::crash_and_start},
      {"bypass list edited, crash, start still refused", bypass, bypass_edited,
       Then::crash_and_start_still_refused},
      {"bypass list edited, Connect, Disconnect", bypass, bypass_edited,
       Then::connect_and_disconnect},
      {"web proxy set by hand, Connect, Disconnect", web, web_edited, Then::connect_and_disconnect},
      {"crash, start still refused, web proxy set by hand, Connect, Disconnect", web, web_edited,
       Then::restart_then_connect_and_disconnect},
  };
  for (const Row& row : rows) {
    {
      SCOPED_TRACE(row.name);
      run(row);
    }
    reset();
    if (HasFailure()) break;  // one broken row tells the story
  }
}

// The monitor's check beside a tunnel finds the system proxy at a dead local proxy while a
// give-back of the user's settings is under way: the check reads only in the owner's turn,
// and its switch-off reads again in its own, so the user's settings that the give-back put
// back are never switched off.
class MonitorCheckBehindAGiveBack : public ProxyOwnerTurns {
 protected:
  MonitorCheckBehindAGiveBack() {
    Timings t = testing::test_timings();
    t.monitor_tick = 60s;  // the check waits for its turn as long as the give-back is held
    use_timings(t);
  }
};

TEST_F(MonitorCheckBehindAGiveBack, TheUsersSettingsAreNotSwitchedOff) {
  struct Row {
    const char* name;
    const char* held;  // the call held while the other one lines up
    bool give_back_first;
  };
  const Row rows[] = {
      {"the give-back queued before the check", "-setwebproxy\tWi-Fi\n", true},
      {"the give-back queued between the check's read and its switch-off",
       "-listallnetworkservices\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto user = snapshot_system_proxy(mac_.root()).services;
    // A backup on disk and the Mac at a local port where nothing listens, as a program that
    // ended without giving it back leaves it; a tunnel is held.
    {
      auto in = inner();
      in->settings.proxy_backup = snapshot_system_proxy(mac_.root());
      in->proxy_marked = false;
    }
    save_settings(app());
    ASSERT_EQ(enable_system_proxy(mac_.root(), testing::unused_loopback_port()).status.kind,
              ProxyStatus::Kind::ours);
    hold_tunnel();
    const std::uint64_t generation = inner()->generation;

    mac_.knob("hold-call", row.held);
    std::future<void> give_back;
    std::future<std::optional<ProxyCheck>> check;
    const auto start_give_back = [&] {
      give_back = std::async(std::launch::async, [this] { (void)give_back_system_proxy(app()); });
    };
    const auto start_check = [&] {
      check = std::async(std::launch::async,
                         [this, generation] { return check_system_proxy(app(), generation); });
    };
    if (row.give_back_first) {
      start_give_back();
      wait_held();
      start_check();
    } else {
      start_check();
      wait_held();
      start_give_back();
    }
    line_up(2);
    std::filesystem::remove(held_file());
    ASSERT_EQ(give_back.wait_for(60s), std::future_status::ready) << "the give-back";
    ASSERT_EQ(check.wait_for(60s), std::future_status::ready) << "the check";
    // The user's own proxy is seen, or the check is skipped when it finds it back only as it
    // is about to switch off.
    const std::optional<ProxyCheck> seen = check.get();
    if (seen) {
      EXPECT_EQ(seen->notice, (ProxyInfo{"foreign", "proxy.corp:8080"})) << seen->text;
    }
    expect_users_own(user);
    EXPECT_TRUE(settings_file()["proxy_backup"].is_null());
    inner()->tun_session.reset();
    if (HasFailure()) return;
  }
}

std::string row_name(const ::testing::TestParamInfo<std::tuple<std::size_t, Hold>>& info) {
  std::string name = kProxyUsers[std::get<0>(info.param)].name;
  for (char& c : name) {
    if (c == ' ') c = '_';
  }
  return name + "_" + hold_name(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(
    Users, ProxyInterleaving,
    ::testing::Combine(::testing::Range<std::size_t>(0, testing::kProxyUserCount),
                       ::testing::Values(Hold::set_first, Hold::set_before_bypass, Hold::set_last,
                                         Hold::give_back_first, Hold::give_back_last)),
    row_name);

}  // namespace
}  // namespace pavrin
