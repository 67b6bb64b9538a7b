// The program's command line: modes, texts and exit statuses, and the watchdog.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "helper_cli.h"
#include "helper_test_support.h"
#include "pavrin/process.h"

namespace pavrin::helper {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::kTestGid;
using testing::kTestUid;

const std::string kProgram = PAVRIN_HELPER_PROGRAM;
const std::string kSetpriv = "/usr/bin/setpriv";

// The program run as root (the test's own user), or as the test user through setpriv.
CapturedOutput run_helper_program(std::vector<std::string> args, bool as_test_user = false) {
  std::string program = kProgram;
  if (as_test_user) {
    std::vector<std::string> wrapped = {"--reuid=" + std::to_string(kTestUid),
                                        "--regid=" + std::to_string(kTestGid), "--clear-groups",
                                        kProgram};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    args = std::move(wrapped);
    program = kSetpriv;
  }
  auto run = run_captured(program, args);
  EXPECT_TRUE(run.ok());
  return run.ok() ? *run : CapturedOutput{};
}

// A long-lived process of the test user (`sleep`), started directly so that its pid is ours.
ChildProcess start_user_process(std::vector<std::string> command) {
  std::vector<std::string> args = {kSetpriv, "--reuid=" + std::to_string(kTestUid),
                                   "--regid=" + std::to_string(kTestGid), "--clear-groups"};
  args.insert(args.end(), command.begin(), command.end());
  auto child = spawn_child(kSetpriv, args);
  EXPECT_TRUE(child.ok());
  if (!child.ok()) return ChildProcess{};
  // setpriv switches the user after it starts; until then the process is root's and a
  // watchdog running as the test user could not even test it with kill(pid, 0).
  const std::string status_path = "/proc/" + std::to_string(child->pid) + "/status";
  const std::string wanted = "Uid:\t" + std::to_string(kTestUid) + "\t";
  const bool switched = eventually([&] {
    std::ifstream status(status_path);
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(wanted)) return true;
    }
    return false;
  });
  EXPECT_TRUE(switched) << "setpriv switching " << command[0] << " to the test user";
  return *child;
}

void end_process(ChildProcess& child) {
  if (child.pid > 0 && !child.exited) {
    ::kill(child.pid, SIGKILL);
    wait_child(child);
  }
}

// Whether the child has exited within a generous limit (it is reaped then).
bool exits(ChildProcess& child) {
  return eventually([&] { return poll_child(child) != ChildCheck::running; }, 20s);
}

// The command line of a running process, its arguments joined by spaces.
std::string command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// Whether setpriv has become the watchdog: until then nothing is watched.
bool watching(pid_t watcher) {
  return eventually([&] { return command_line(watcher).starts_with(kProgram + " watch "); }, 20s);
}

TEST(HelperCli, ModesTextsAndExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    bool as_test_user;
    std::string out;
    std::string err;
    int exit_code;
  };
  const std::string needs_root = "daemon requires root and an ordinary user uid\n";
  const Case cases[] = {
      {{"--version"}, false, "Pavrin macOS helper 0.1.0\n", "", 0},
      {{"--version", "extra"}, false, "Pavrin macOS helper 0.1.0\n", "", 0},
      {{"--Version"}, false, "", "unsupported invocation\n", 1},
      {{}, false, "", "unsupported invocation\n", 1},
      {{"Daemon", "501"}, false, "", "unsupported invocation\n", 1},
      {{"--test-config"}, false, test_config_line(), "", 0},
      {{"daemon", "499", "20"}, false, "", needs_root, 1},
      {{"daemon", "501x", "20"}, false, "", needs_root, 1},
      {{"daemon"}, false, "", needs_root, 1},
      {{"daemon", "501", "20"}, true, "", needs_root, 1},
      {{"watch"}, false, "", "", 0},
      {{"watch", "4321"}, true, "", "", 0},
  };
  for (const auto& c : cases) {
    auto r = run_helper_program(c.args, c.as_test_user);
    const std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
    EXPECT_EQ(r.exit_code, c.exit_code) << label;
  }
}

TEST(HelperCli, NumberArguments) {
  struct IdCase {
    const char* text;
    std::uint32_t value;
  };
  for (const auto& c : {IdCase{"501", 501}, IdCase{"+501", 501}, IdCase{"501x", 0}, IdCase{"", 0},
                        IdCase{"+", 0}, IdCase{"-1", 0}, IdCase{" 501", 0},
                        IdCase{"4294967295", 4294967295u}, IdCase{"4294967296", 0}}) {
    EXPECT_EQ(parse_id_argument(c.text), c.value) << c.text;
  }
  struct PidCase {
    const char* text;
    std::optional<std::int32_t> value;
  };
  for (const auto& c :
       {PidCase{"4321", 4321}, PidCase{"+4321", 4321}, PidCase{"-4321", -4321},
        PidCase{"-", std::nullopt}, PidCase{"", std::nullopt}, PidCase{"12a", std::nullopt},
        PidCase{"2147483647", 2147483647}, PidCase{"2147483648", std::nullopt},
        PidCase{"-2147483648", INT32_MIN}, PidCase{"+-1", std::nullopt}}) {
    EXPECT_EQ(parse_pid_argument(c.text), c.value) << c.text;
  }
}

TEST(HelperCli, WatchEndsTheTargetOnceTheOwnerIsGone) {
  ChildProcess owner = start_user_process({"sleep", "30"});
  ChildProcess target = start_user_process({"sleep", "30"});
  ChildProcess watcher = start_user_process(
      {kProgram, "watch", std::to_string(owner.pid), std::to_string(target.pid)});

  // Both alive: the watchdog keeps polling. Nothing marks a poll from outside, so this is a
  // while in which a watchdog that acted wrongly would have: past its first look and into its
  // second (it looks every half second).
  ASSERT_TRUE(watching(watcher.pid)) << "the watchdog to start; saw " << command_line(watcher.pid);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(poll_child(watcher), ChildCheck::running);
  EXPECT_EQ(poll_child(target), ChildCheck::running);

  // The target is ended by the watchdog (SIGTERM), not by its own end 30 s on.
  end_process(owner);
  ASSERT_TRUE(exits(target)) << "the target to end after its owner";
  EXPECT_TRUE(WIFSIGNALED(target.wait_status) && WTERMSIG(target.wait_status) == SIGTERM);
  ASSERT_TRUE(exits(watcher)) << "the watchdog to end";
  EXPECT_TRUE(WIFEXITED(watcher.wait_status) && WEXITSTATUS(watcher.wait_status) == 0);
}

TEST(HelperCli, WatchStopsQuietlyWhenTheTargetEndsFirst) {
  ChildProcess owner = start_user_process({"sleep", "30"});
  ChildProcess target = start_user_process({"sleep", "30"});
  ChildProcess watcher = start_user_process(
      {kProgram, "watch", std::to_string(owner.pid), std::to_string(target.pid)});
  ASSERT_TRUE(watching(watcher.pid)) << "the watchdog to start; saw " << command_line(watcher.pid);
  end_process(target);
  ASSERT_TRUE(exits(watcher)) << "the watchdog to end after its target";
  EXPECT_EQ(poll_child(owner), ChildCheck::running);
  end_process(owner);
}

TEST(HelperCli, WatchDoesNothingAsRootOrForSmallIds) {
  ChildProcess target = start_user_process({"sleep", "30"});
  const std::string t = std::to_string(target.pid);
  // Owner 999999 does not exist: a watchdog that acted would signal the target at once.
  struct Case {
    std::vector<std::string> args;
    bool as_test_user;
  };
  const Case cases[] = {
      {{"watch", "999999", t}, false},  // as root
      {{"watch", "1", t}, true},       {{"watch", "999999", "1"}, true},
      {{"watch", "-5", t}, true},      {{"watch", "x", t}, true},
  };
  // Each run returns (a watchdog that watched would poll on), silently.
  for (const auto& c : cases) {
    auto r = run_helper_program(c.args, c.as_test_user);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out + r.err, "");
  }
  // A SIGTERM sent by one of them has landed, but the target takes a moment to die of it.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(poll_child(target), ChildCheck::running);
  end_process(target);
}

}  // namespace
}  // namespace pavrin::helper
