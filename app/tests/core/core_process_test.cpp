#include "core/core_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pavrin/process.h"
#include "pavrin/testing/eventually.h"

namespace pavrin {
namespace {

CoreProcess spawn_sh(const char* script) {
  auto child = spawn_child(SpawnRequest{"/bin/sh", {"-c", script}, {}, {}, false, false, false});
  EXPECT_TRUE(child.ok());
  return CoreProcess(child.ok() ? child->pid : -1);
}

bool reaped(pid_t pid) {
  errno = 0;
  return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(CoreProcess, StopKillsARunningCoreAndReapsIt) {
  CoreProcess core = spawn_sh("exec sleep 30");
  EXPECT_EQ(core.has_exited(), false);
  stop_core(core);
  EXPECT_TRUE(core.reaped());
  EXPECT_TRUE(WIFSIGNALED(*core.wait_status()));
  EXPECT_EQ(WTERMSIG(*core.wait_status()), SIGKILL);
  EXPECT_TRUE(reaped(core.pid()));
  EXPECT_EQ(core.has_exited(), true);
  // Stopping a collected core signals nothing and fails nothing.
  stop_core(core);
}

TEST(CoreProcess, AnExitedCoreKeepsItsIdUntilStopped) {
  CoreProcess core = spawn_sh("exit 7");
  EXPECT_TRUE(testing::eventually([&] { return core.has_exited() == true; },
                                  std::chrono::seconds(5), std::chrono::milliseconds(5)));
  // Not collected yet: the id still names the (ended) child, so a SIGKILL by id is safe.
  EXPECT_EQ(::kill(core.pid(), 0), 0);
  kill_and_reap_core(std::move(core));
}

TEST(CoreProcess, TheLastOwnerReapsAndMovedFromHandlesDoNothing) {
  pid_t pid = 0;
  {
    CoreProcess first = spawn_sh("exec sleep 30");
    pid = first.pid();
    CoreProcess second(std::move(first));
    EXPECT_TRUE(first.reaped());  // NOLINT(bugprone-use-after-move): moved-from state
    CoreProcess third = spawn_sh("exec sleep 30");
    const pid_t replaced = third.pid();
    third = std::move(second);  // the core third held is stopped
    EXPECT_TRUE(reaped(replaced));
    EXPECT_EQ(third.pid(), pid);
    EXPECT_FALSE(reaped(pid));
  }
  EXPECT_TRUE(reaped(pid));
}

}  // namespace
}  // namespace pavrin
