#pragma once
// Mode "tun" as the desktop application runs it: the engine in a child process running as an
// unprivileged test user, against the real `pavrin-helper daemon` running as root or a
// scripted helper socket.
//
// The child is this test program started anew as the test user (a forked copy of a process
// with threads must not go on allocating). It runs the program's one test named
// "<Name>TunChild.Run", which a program using this fixture defines as
//
//   TEST(ConnectServerTunChild, Run) { testing::run_tun_user_child(kScenarios); }
//
// with its table of scenarios; a file of instructions names the scenario and carries the
// parent's settings and subscription, and the child writes what it saw into a result file.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "engine/connect.h"
#include "engine/connection_stop.h"
#include "engine_fixture.h"
#include "helper_test_support.h"
#include "support/as_user.h"

namespace pavrin::testing {

using helper::testing::kTestGid;
using helper::testing::kTestUid;

// Names the child's file of instructions.
inline constexpr const char* kTunUserChildVariable = "PAVRIN_TUN_TEST_CHILD";

// The engine as the child builds it: a runtime and a state of its own.
class ChildEngine {
 public:
  // `log_file`, when given, gets every log line as it is written.
  ChildEngine(AppStateParts parts, InnerState initial,
              std::optional<std::filesystem::path> log_file = std::nullopt)
      : runtime_(2, 2) {
    if (log_file) log_->set_path(*log_file);
    parts.failover_tx = std::make_shared<FailureQueue>(runtime_.executor());
    parts.presence_tx = std::make_shared<PresenceChannel>(runtime_.executor(), PresenceValue{});
    parts.log = log_;
    state_ = std::make_unique<AppState>(std::move(parts), std::move(initial));
  }
  ~ChildEngine() {
    stop_connection(app());
    runtime_.shutdown();
  }
  App app() { return App(desktop_, runtime_, *state_); }

  // The connect's answer as text: "ok" or the error.
  std::string connect(std::optional<std::string> server_id) {
    auto answer = run_on(
        runtime_, connect_with_failover(app(), std::move(server_id), std::nullopt, {}, false), 60s);
    return answer.value_or("ok");
  }
  std::future<std::optional<std::string>> connect_in_background(std::string server_id) {
    return asio::co_spawn(
        runtime_.executor(),
        connect_with_failover(app(), std::move(server_id), std::nullopt, {}, false),
        asio::use_future);
  }
  ConnectionState conn() { return state_->inner.lock()->conn; }
  Guarded<InnerState>::Locked inner() { return state_->inner.lock(); }
  void set_mode(const std::string& mode) { state_->inner.lock()->settings.mode = mode; }
  bool proxy_marked() { return state_->inner.lock()->proxy_marked; }
  Json system_proxy() { return proxy_backup_to_json(snapshot_system_proxy(state_->system_root)); }
  bool holds_session() { return state_->inner.lock()->tun_session.has_value(); }
  bool blocking() { return state_->inner.lock()->kill_switch_block; }
  pid_t core_pid() {
    auto inner = state_->inner.lock();
    return inner->core ? inner->core->process.pid() : -1;
  }
  std::size_t count_logged(std::string_view message) {
    std::size_t n = 0;
    for (const std::string& line : log_->lines()) n += line.ends_with(message) ? 1 : 0;
    return n;
  }
  // The helper's "status" reply, compact.
  std::string helper_status_text() {
    auto r = service_request(state_->helper, Json{{"cmd", "status"}});
    return r ? r->dump() : "error: " + r.error();
  }

 private:
  Runtime runtime_;
  LogSinkPtr log_ = std::make_shared<LogSink>();
  FakeDesktop desktop_;
  std::unique_ptr<AppState> state_;
};

// A scenario, run by the child as the test user: fills the result with what it saw. The last
// argument is the test's own data ("extra" of as_test_user).
using TunScenario = void (*)(ChildEngine&, Json&, const Json&);
using TunScenarios = std::map<std::string, TunScenario>;

// The child's side: runs the scenario its file of instructions names and writes the result.
// Skips in an ordinary run of the program.
inline void run_tun_user_child(const TunScenarios& scenarios) {
  const char* instructions = std::getenv(kTunUserChildVariable);
  if (instructions == nullptr) GTEST_SKIP() << "runs only as the child of a tunnel test";
  const Json spec = Json::parse(slurp(instructions));
  const auto scenario = scenarios.find(spec["scenario"].get<std::string>());
  if (scenario == scenarios.end()) FAIL() << "no scenario " << spec["scenario"];
  FakeKeychain keychain;
  AppStateParts parts{
      .data_dir = spec["data_dir"].get<std::string>(),
      .device = DeviceInfo{"0123456789abcdef0123456789abcdef", "14.5", "Test Mac"},
      .xray_dir = kXrayDir,
      .version = "0.2.13-macos.1",
      .log = nullptr,
      .failover_tx = nullptr,
      .presence_tx = nullptr,
      .system_root = SystemRoot::built_in(),
      .subscription_key = SubscriptionKeyItem{&keychain, subscription_key_query()},
      .timings = test_timings(),
      .helper = HelperClientConfig{},
  };
  parts.helper.socket_folder = spec["socket_folder"].get<std::string>();
  // A scenario's own limits for the exit and the helper's answer.
  const Json& extra = spec["extra"];
  if (extra.contains("exit_limit_ms")) {
    parts.timings.exit_limit = std::chrono::milliseconds(extra["exit_limit_ms"].get<int>());
  }
  if (extra.contains("helper_read_ms")) {
    parts.timings.helper_read_timeout =
        std::chrono::milliseconds(extra["helper_read_ms"].get<int>());
  }
  InnerState initial;
  initial.settings = settings_from_json(spec["settings"]).value();
  initial.subscription = subscription_from_text(spec["subscription"].get<std::string>()).value();
  Json r = Json::object();
  {
    ChildEngine engine(std::move(parts), std::move(initial), spec["log"].get<std::string>());
    scenario->second(engine, r, spec["extra"]);
  }
  write_file(spec["result"].get<std::string>(), r.dump());
}

class TunUserTest : public EngineTest {
 protected:
  ~TunUserTest() override {
    if (HasFailure()) std::cerr << "the child's log:\n" << slurp(child_log());
  }
  std::filesystem::path child_log() const { return dir_ / "child.log"; }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the helper for a test user";
    // The test user reads and writes the data folder and the stand-ins' state.
    for (const auto* dir : {&dir_.path(), &mac_.state_dir()}) {
      chown_tree(*dir);
    }
    inner()->settings.mode = "tun";
  }

  static void chown_tree(const std::filesystem::path& root) {
    ASSERT_EQ(::chown(root.c_str(), kTestUid, kTestGid), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kTestUid, kTestGid), 0);
    }
  }

  // Runs the named scenario with a fresh engine (this test's settings and subscription) as
  // the test user, the helper's socket in `socket_folder`; its result, or a text saying why
  // there is none.
  Json as_test_user(const std::string& socket_folder, const std::string& scenario,
                    Json extra = Json::object()) {
    const auto instructions = dir_ / "child-instructions.json";
    const auto result_file = dir_ / "child-result.json";
    std::filesystem::remove(result_file);
    std::filesystem::remove(child_log());
    {
      auto in = inner();
      write_file(instructions,
                 Json{{"scenario", scenario},
                      {"socket_folder", socket_folder},
                      {"data_dir", dir_.path().string()},
                      {"result", result_file.string()},
                      {"log", child_log().string()},
                      {"settings", settings_to_json(in->settings)},
                      {"subscription", subscription_to_compact_json(*in->subscription)},
                      {"extra", std::move(extra)}}
                     .dump());
    }
    (void)::chown(instructions.c_str(), kTestUid, kTestGid);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with(std::string(kTunUserChildVariable) + "=")) {
        env.emplace_back(*e);
      }
    }
    env.push_back(std::string(kTunUserChildVariable) + "=" + instructions.string());
    const std::vector<std::string> argv = {std::filesystem::read_symlink("/proc/self/exe"),
                                           "--gtest_filter=*TunChild.Run"};
    const ExecOutcome run = exec_as_user(kTestUid, kTestGid, argv, env, 5min);
    const std::string out = slurp(result_file);
    if (!run.success() || out.empty()) {
      return Json("the child failed" + (run.failure.empty() ? "" : ": " + run.failure));
    }
    return Json::parse(out, nullptr, false);
  }
};

}  // namespace pavrin::testing
