#pragma once
// Runs a piece of a test as another user, for the application's side of root-owned services:
// the child is what the desktop application would be, an unprivileged process.
//
// run_as_user forks and runs a function in the copy: the test's other threads must be idle
// then (waiting in a system call), or the copy may find a lock held that nobody will release.
// exec_as_user starts a program anew and is safe from any test.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pavrin/fd_io.h"
#include "pavrin/unique_fd.h"

namespace pavrin::testing {

// `body` runs as uid:gid and gives a text; none when the child could not switch or did not
// end normally.
template <class F>
std::optional<std::string> run_as_user(uid_t uid, gid_t gid, F body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    read_end.reset();
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(3);
    const std::string out = body();
    _exit(write_all(write_end.get(), out) ? 0 : 4);
  }
  write_end.reset();
  std::string out;
  const bool read = static_cast<bool>(read_all(read_end.get(), out));
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// How a program run by exec_as_user ended.
struct ExecOutcome {
  std::optional<int> exit_code;  // none when it did not exit by itself
  std::string failure;           // why not, or why it could not start

  [[nodiscard]] bool success() const { return exit_code == 0; }
};

// Runs `argv` (argv[0] a path) with the environment `env` ("NAME=value") as uid:gid and waits
// for it. Between fork and exec the child only makes system calls, so the caller may have
// threads. A program still running after `limit` is killed: a hung child fails the test
// instead of holding it up.
inline ExecOutcome exec_as_user(uid_t uid, gid_t gid, const std::vector<std::string>& argv,
                                const std::vector<std::string>& env,
                                std::chrono::milliseconds limit) {
  if (argv.empty()) return {std::nullopt, "no program"};
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> vars;
  for (const std::string& v : env) vars.push_back(const_cast<char*>(v.c_str()));
  vars.push_back(nullptr);

  const pid_t child = ::fork();
  if (child < 0) return {std::nullopt, "fork failed"};
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(126);
    ::execve(args[0], args.data(), vars.data());
    _exit(127);
  }
  // A descriptor that becomes readable when the child ends (glibc's wrapper lacks C linkage).
  const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  bool ended = true;
  if (pidfd) {
    pollfd p{pidfd.get(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int n = 0;
    do {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      n = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    } while (n < 0 && errno == EINTR);
    ended = n > 0;
  }
  if (!ended) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended) {
    return {std::nullopt, "still running after " + std::to_string(limit.count()) + " ms"};
  }
  if (WIFSIGNALED(status)) {
    return {std::nullopt, "ended by signal " + std::to_string(WTERMSIG(status))};
  }
  const int code = WEXITSTATUS(status);
  if (code == 126) return {code, "could not switch to " + std::to_string(uid)};
  if (code == 127) return {code, "could not start " + argv[0]};
  return {code, code == 0 ? "" : "exit status " + std::to_string(code)};
}

}  // namespace pavrin::testing
