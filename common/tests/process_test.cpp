#include "pavrin/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "pavrin/testing/temp_dir.h"
#include "pavrin/unique_fd.h"

namespace pavrin {
namespace {

Result<CapturedOutput, std::error_code> sh(const std::string& script, CaptureLimits limits = {}) {
  return run_captured("/bin/sh", {"-c", script}, limits);
}

void expect_no_child_left() {
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(RunCaptured, CapturesBothStreamsAndTheExitCode) {
  auto r = sh("printf out; printf err >&2; exit 3");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->success());
  expect_no_child_left();
}

TEST(RunCaptured, PassesArgumentsVerbatimWithoutAShell) {
  auto r = run_captured("/usr/bin/printf", {"%s|", "a b", "$(echo x);*", "", "'\""});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, "a b|$(echo x);*||'\"|");
  EXPECT_TRUE(r->success());
}

TEST(RunCaptured, GivesTheChildTheNullDeviceAndNoInheritedDescriptors) {
  UniqueFd leaked(::open("/dev/null", O_RDONLY));  // no close-on-exec on purpose
  ASSERT_TRUE(leaked.valid());
  const std::string n = std::to_string(leaked.get());
  auto r = sh("readlink /proc/self/fd/0; if [ -e /proc/self/fd/" + n +
              " ]; then echo open; else echo closed; fi; cat");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, "/dev/null\nclosed\n");
}

TEST(RunCaptured, StartsTheChildWithDefaultSignalHandling) {
  struct sigaction ignore {};
  struct sigaction old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t usr1;
  sigset_t old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);

  auto r = run_captured("/bin/cat", {"/proc/self/status"});

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The C library keeps two real-time signals of its own ignored across posix_spawn; only
  // the classic signals 1 to 31 are ours to check.
  auto mask_of = [&](const std::string& field) {
    const auto at = r->out.find(field + ":\t");
    EXPECT_NE(at, std::string::npos) << r->out;
    return at == std::string::npos ? ~0ull
                                   : std::stoull(r->out.substr(at + field.size() + 2), nullptr, 16);
  };
  EXPECT_EQ(mask_of("SigBlk"), 0u);
  EXPECT_EQ(mask_of("SigIgn") & 0x7FFFFFFFull, 0u);
}

TEST(RunCaptured, ReportsWhyAProgramCannotStart) {
  auto missing = run_captured("/nonexistent/program", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  testing::TempDir dir;
  testing::write_file(dir / "plain", "#!/bin/sh\necho hi\n");
  auto not_executable = run_captured(dir / "plain", {});
  ASSERT_FALSE(not_executable.ok());
  EXPECT_EQ(not_executable.error(), std::errc::permission_denied);
  expect_no_child_left();
}

TEST(RunCaptured, ReadsLargeOutputOnBothStreamsWithoutStalling) {
  auto r = sh("head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out.size(), 300000u);
  EXPECT_EQ(r->err.size(), 200000u);
}

TEST(RunCaptured, KillsAndReapsAChildThatWritesPastTheLimit) {
  auto r = run_captured("/usr/bin/yes", {}, CaptureLimits{.max_bytes_per_stream = 4096});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), std::errc::message_size);
  auto err = sh("yes >&2", CaptureLimits{.max_bytes_per_stream = 4096});
  ASSERT_FALSE(err.ok());
  expect_no_child_left();
}

TEST(RunCaptured, EndsARunThatPassesItsDeadline) {
  using Clock = std::chrono::steady_clock;
  testing::TempDir dir;
  const std::string started = (dir.path() / "started").string();
  struct Case {
    const char* name;
    Clock::duration from_now;
    const char* script;
    bool times_out;
    std::optional<bool> starts;  // none: whether it got that far depends on the machine's load
  };
  const Case cases[] = {
      {"ended before it", std::chrono::seconds(60), "printf done", false, true},
      // exec: the shell itself hangs, so that killing it leaves nothing behind
      {"hangs past it", std::chrono::milliseconds(50), "exec sleep 120", true, std::nullopt},
      {"asked after it", -std::chrono::milliseconds(1), "printf done", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(started);
    auto r = sh("touch '" + started + "'; " + c.script,
                CaptureLimits{.deadline = Clock::now() + c.from_now});
    if (c.starts) {
      EXPECT_EQ(std::filesystem::exists(started), *c.starts);
    }
    if (c.times_out) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), std::errc::timed_out);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->out, "done");
    }
    expect_no_child_left();
  }
}

TEST(RunCaptured, TellsASignalFromAnExit) {
  auto r = sh("kill -9 $$");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->exit_code.has_value());
  EXPECT_FALSE(r->success());
}

TEST(CommandOutput, DecodesAndTrimsOnlyASuccessfulRun) {
  EXPECT_EQ(command_output("/usr/bin/printf", {"  caf\\303\\251 \\377 \\n\\n"}),
            "caf\xC3\xA9 \xEF\xBF\xBD");
  EXPECT_EQ(command_output("/bin/sh", {"-c", "echo text; exit 1"}), "");
  EXPECT_EQ(command_output("/bin/sh", {"-c", "echo text; kill -9 $$"}), "");
  EXPECT_EQ(command_output("/bin/sh", {"-c", "echo out; echo err >&2"}), "out");
  EXPECT_EQ(command_output("/nonexistent/program", {}), "");
}

}  // namespace
}  // namespace pavrin
