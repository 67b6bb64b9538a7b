// The program's exit is bounded: Quit, a termination signal and the exit step share one
// deadline, and the program ends past it even while a networksetup call hangs, of a connect's
// set or of the exit's own give-back. The program is this test started anew (a child), which
// runs the exit as the program does once its event loop has ended; the next start then gives
// the user's settings back.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "commands/commands.h"
#include "engine/engine_fixture.h"
#include "main/startup.h"
#include "proxy_users.h"

namespace pavrin::testing {
namespace {

constexpr const char* kChildVariable = "PAVRIN_EXIT_TEST_CHILD";
constexpr auto kExitLimit = std::chrono::seconds(1);
// Room beyond the limit for a loaded machine; the test checks that the program ended, not when.
constexpr auto kMargin = std::chrono::seconds(30);

int signal_pipe[2] = {-1, -1};
void on_termination(int signal) {
  const char byte = static_cast<char>(signal);
  (void)::write(signal_pipe[1], &byte, 1);
}

class ExitChild : public EngineTest {};

// The program: connected through a set whose first write to Wi-Fi's web proxy hangs, or
// connected and then the give-back's first write hangs; Quit (or a termination signal), the
// exit step and the end of the runtime.
TEST_F(ExitChild, Run) {
  const char* instructions = std::getenv(kChildVariable);
  if (instructions == nullptr) GTEST_SKIP() << "runs only as the child of the exit test";
  const Json spec = Json::parse(slurp(instructions));
  const std::filesystem::path out = spec["out"].get<std::string>();
  Timings t = test_timings();
  // Scaled: the reads before the held write must fit in it on a loaded machine.
  t.exit_limit = scaled(kExitLimit);
  t.proxy_check_ticks = 0;  // only the calls the case names run while it waits
  use_timings(t);
  subscribe({{.id = "a"}});
  write_file(out / "paths.json",
             Json{{"data", dir_.path().string()},
                  {"mac", mac_.state_dir().string()},
                  {"user", proxy_backup_to_json(snapshot_system_proxy(mac_.root()))}}
                 .dump());
  ASSERT_EQ(::pipe2(signal_pipe, O_CLOEXEC), 0);
  struct sigaction action {};
  action.sa_handler = on_termination;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGTERM, &action, nullptr), 0);

  const bool hold_set = spec["held"] == "set";
  const std::string hold = spec["hold"].get<std::string>();
  if (hold_set) mac_.knob("hold-call", hold);
  auto connecting =
      asio::co_spawn(runtime_.executor(),
                     connect_with_failover(app(), "a", std::nullopt, {}, false), asio::use_future);
  if (hold_set) {
    ASSERT_TRUE(eventually(
        [&] { return std::filesystem::exists(mac_.state_dir() / "networksetup" / "held"); }, 60s,
        2ms));
  } else {
    connecting.get();
    ASSERT_EQ(state_->inner.lock()->conn.status, ConnStatus::on);
    mac_.knob("hold-call", hold);
  }
  write_file(out / "ready", "");
  if (spec["how"] == "signal") {
    pollfd p{signal_pipe[0], POLLIN, 0};
    int ready = -1;
    do {
      ready = ::poll(&p, 1, 120'000);
    } while (ready < 0 && errno == EINTR);  // the handler itself interrupts the wait
    ASSERT_EQ(ready, 1) << "no termination signal came";
    quit_on_signal(app(), SIGTERM);
  } else {
    quit_app(app());
  }
  on_app_exit(app());
  (void)end_after_loop(runtime_, state_.get(), 0);
  // Reached only when nothing was left hanging, which a held call does not allow.
  write_file(out / "returned", "");
}

struct ExitCase {
  const char* how;   // "quit" or "signal"
  const char* held;  // "set": a connect's set; else a call of the exit's own give-back
  const char* hold;  // the stand-in's "hold-call" knob
};

void PrintTo(const ExitCase& c, std::ostream* os) {
  *os << c.how << ", held: " << c.held;
}

class ExitLimit : public ::testing::TestWithParam<ExitCase> {};

// A child of this program running ExitChild.Run, in a process group of its own; killed with
// what it started (its core, a held call) and reaped at the end of the scope, unless it ended.
class Child {
 public:
  explicit Child(const std::filesystem::path& instructions) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::setenv(kChildVariable, instructions.c_str(), 1);
      const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
      std::string filter = "--gtest_filter=ExitChild.Run";
      char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
      ::execv(self.c_str(), argv);
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);  // also here: the kill may come before the child's own
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Its exit status, once it has ended within `limit`.
  std::optional<int> wait_exit(std::chrono::steady_clock::duration limit) {
    (void)eventually(
        [&] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          }
          return status_.has_value();
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(limit), 5ms);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

TEST_P(ExitLimit, TheProgramEndsWhileACallIsHeldAndTheNextStartGivesBack) {
  const ExitCase& c = GetParam();
  const bool held_set = std::string(c.held) == "set";
  TempDir out;
  write_file(out / "instructions.json",
             Json{{"how", c.how}, {"held", c.held}, {"hold", c.hold}, {"out", out.path().string()}}
                 .dump());
  std::optional<Child> child(std::in_place, out / "instructions.json");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out / "ready"); }, 120s, 5ms))
      << "the child connected, or holding its set in networksetup";
  const Json paths = Json::parse(slurp(out / "paths.json"));
  const std::filesystem::path data = paths["data"].get<std::string>();
  const std::filesystem::path mac = paths["mac"].get<std::string>();
  const std::filesystem::path held = mac / "networksetup" / "held";
  struct Cleanup {
    std::filesystem::path data, mac;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove(mac / "networksetup" / "held", ec);
      std::filesystem::remove_all(data, ec);
      std::filesystem::remove_all(mac, ec);
    }
  } cleanup{data, mac};
  if (std::string(c.how) == "signal") {
    ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  }

  const std::optional<int> status = child->wait_exit(scaled(kExitLimit) + kMargin);
  ASSERT_TRUE(status.has_value()) << "the program did not end while the call of the " << c.held
                                  << " was held";
  EXPECT_EQ(*status, 0);
  // A set's call runs on the blocking pool, which the program leaves behind.
  if (held_set) {
    EXPECT_FALSE(std::filesystem::exists(out / "returned")) << "nothing was left hanging";
  }
  // Fatal: a knob still armed would hold the next start's own write for good.
  ASSERT_TRUE(std::filesystem::exists(held))
      << "the " << c.held << " call was never held: the program ended before it";
  const Json stored = Json::parse(slurp(data / "settings.json"))["proxy_backup"];
  ASSERT_FALSE(stored.is_null()) << "the backup on disk after the exit";

  ScopedEnv state("PAVRIN_STANDIN_STATE", mac.string());
  std::filesystem::remove(held);
  const auto wifi_web_host = [] {
    return snapshot_system_proxy(SystemRoot::built_in()).services.at(0).web.host;
  };
  if (held_set) {
    // The hung call goes on after the program is gone and points Wi-Fi at the dead core.
    ASSERT_TRUE(eventually([&] { return wifi_web_host() == "127.0.0.1"; }, 30s, 10ms))
        << "the held call's write after the program ended; Wi-Fi's web proxy host is "
        << wifi_web_host();
  } else {
    // The stopped give-back wrote nothing: Wi-Fi still points at the dead core.
    ASSERT_EQ(wifi_web_host(), "127.0.0.1");
  }
  // The next start.
  Settings settings = load_settings_file(data);
  LogSink log;
  EXPECT_EQ(recover_system_proxy(SystemRoot::built_in(), settings, data, log),
            ProxyRecovery::given_back);
  const auto user = proxy_backup_from_json(paths["user"]).value().services;
  const auto now = snapshot_system_proxy(SystemRoot::built_in()).services;
  ASSERT_EQ(now.size(), user.size());
  for (std::size_t i = 0; i < now.size(); ++i) {
    EXPECT_EQ(effective(now[i], user[i]), user[i]) << now[i].name;
  }
}

std::vector<ExitCase> exit_cases() {
  std::vector<ExitCase> cases;
  for (const char* how : {"quit", "signal"}) {
    cases.push_back({how, "set", "-setwebproxy\tWi-Fi\n"});
    cases.push_back({how, "give-back write", "1\n"});  // the next write: the give-back's first
    // A read cut short reads as empty: the give-back must not take Wi-Fi for another's.
    cases.push_back({how, "give-back read", "-getwebproxy\tWi-Fi\n"});
  }
  return cases;
}

std::string exit_case_name(const ::testing::TestParamInfo<ExitCase>& row) {
  std::string name = std::string(row.param.how) + "_" + row.param.held;
  std::replace_if(
      name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); }, '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(QuitAndSignal, ExitLimit, ::testing::ValuesIn(exit_cases()),
                         exit_case_name);

}  // namespace
}  // namespace pavrin::testing
