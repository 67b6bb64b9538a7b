#include "pavrin/process.h"

#include "spawn_streams.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>

#include "pavrin/unique_fd.h"
#include "pavrin/utf8.h"

extern char** environ;

namespace pavrin {
namespace {

// A stream the child keeps from this process (no action in the spawn file actions).
constexpr int kInheritStream = -2;

std::error_code last_error() {
  return {errno, std::system_category()};
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (int error = detail::make_cloexec_pipe(fds); error != 0) {
    return unexpected(std::error_code(error, std::system_category()));
  }
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The child's exit, collected exactly once; a child still running when its owner goes
// (an error on the way) is killed and reaped.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      kill();
      (void)wait();
    }
  }

  void kill() const { ::kill(pid_, SIGKILL); }

  [[nodiscard]] int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // A descriptor of -1 gives the child the null device on that stream.
  int prepare(int in_fd, int out_fd, int err_fd, const std::filesystem::path* cwd = nullptr) {
    int rc = 0;
    const std::array<int, 3> fds{in_fd, out_fd, err_fd};
    for (int target = 0; target < 3 && rc == 0; ++target) {
      const int fd = fds[static_cast<std::size_t>(target)];
      if (fd == kInheritStream) continue;
      rc = fd >= 0 ? posix_spawn_file_actions_adddup2(&actions_, fd, target)
                   : posix_spawn_file_actions_addopen(&actions_, target, "/dev/null",
                                                      target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    if (rc == 0 && cwd != nullptr) {
      rc = posix_spawn_file_actions_addchdir_np(&actions_, cwd->c_str());
    }
    // The child starts with the default signal handling, whatever this process changed.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0)
      rc = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Descriptors another thread opened without close-on-exec stay out of the child.
    if (rc == 0) rc = detail::spawn_only_standard_streams(&actions_, &attr_);
    return rc;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// How long a wait for the child's output may take: -1 (no end) without a deadline, else the
// milliseconds left, rounded up; none once the deadline has passed.
std::optional<int> poll_timeout(const CaptureLimits& limits) {
  if (!limits.deadline) return -1;
  const auto left = *limits.deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, std::numeric_limits<int>::max()));
}

// Reads both pipes to their ends; false when a stream passes the limit.
Result<bool, std::error_code> drain(UniqueFd& out_fd, UniqueFd& err_fd, CapturedOutput& result,
                                    const CaptureLimits& limits) {
  const std::size_t limit = limits.max_bytes_per_stream;
  std::array<char, 65536> buffer;
  std::array<UniqueFd*, 2> fds{&out_fd, &err_fd};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  while (out_fd.valid() || err_fd.valid()) {
    std::array<pollfd, 2> polled{};
    for (std::size_t i = 0; i < 2; ++i) {
      polled[i] = pollfd{fds[i]->valid() ? fds[i]->get() : -1, POLLIN, 0};
    }
    const std::optional<int> timeout = poll_timeout(limits);
    if (!timeout) return unexpected(std::make_error_code(std::errc::timed_out));
    if (::poll(polled.data(), polled.size(), *timeout) < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_error());
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (!fds[i]->valid() || polled[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i]->get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return unexpected(last_error());
      }
      if (n == 0) {
        fds[i]->reset();
        continue;
      }
      if (sinks[i]->size() + static_cast<std::size_t>(n) > limit) return false;
      sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  return true;
}

}  // namespace

Result<CapturedOutput, std::error_code> run_captured(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args,
                                                     CaptureLimits limits) {
  if (!poll_timeout(limits)) return unexpected(std::make_error_code(std::errc::timed_out));
  auto out_pipe = make_pipe();
  if (!out_pipe) return unexpected(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return unexpected(err_pipe.error());

  SpawnSetup setup;
  if (int rc = setup.prepare(-1, out_pipe->write.get(), err_pipe->write.get()); rc != 0) {
    return unexpected(std::error_code(rc, std::system_category()));
  }

  const std::string path = program.string();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (int rc =
          ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
      rc != 0) {
    return unexpected(std::error_code(rc, std::system_category()));
  }
  Child child(pid);
  out_pipe->write.reset();
  err_pipe->write.reset();

  CapturedOutput result;
  auto drained = drain(out_pipe->read, err_pipe->read, result, limits);
  if (!drained) return unexpected(drained.error());
  if (!*drained) return unexpected(std::make_error_code(std::errc::message_size));

  const int status = child.wait();
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

Result<SpawnedChild, std::error_code> spawn_child(const SpawnRequest& request) {
  std::array<std::optional<Pipe>, 3> pipes;
  const std::array<bool, 3> wanted{request.pipe_stdin, request.pipe_stdout, request.pipe_stderr};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!wanted[i]) continue;
    auto p = make_pipe();
    if (!p) return unexpected(p.error());
    pipes[i] = std::move(*p);
  }
  // The child's end of each pipe: the read end for its input, the write end for output.
  auto child_end = [&](std::size_t i) {
    if (!pipes[i]) return i > 0 && request.inherit_output ? kInheritStream : -1;
    return i == 0 ? pipes[i]->read.get() : pipes[i]->write.get();
  };

  SpawnSetup setup;
  const std::filesystem::path* cwd = request.cwd ? &*request.cwd : nullptr;
  if (int rc = setup.prepare(child_end(0), child_end(1), child_end(2), cwd); rc != 0) {
    return unexpected(std::error_code(rc, std::system_category()));
  }

  const std::string path = request.program.string();
  std::vector<char*> argv;
  argv.reserve(request.args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // This process's environment with the requested variables replaced or added.
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : request.env) replaced = replaced || key == name;
    if (!replaced) env_storage.emplace_back(entry);
  }
  for (const auto& [key, value] : request.env) env_storage.push_back(key + "=" + value);
  std::vector<char*> envp;
  envp.reserve(env_storage.size() + 1);
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  if (int rc = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(),
                             envp.data());
      rc != 0) {
    return unexpected(std::error_code(rc, std::system_category()));
  }
  SpawnedChild child;
  child.pid = pid;
  if (pipes[0]) child.stdin_fd = std::move(pipes[0]->write);
  if (pipes[1]) child.stdout_fd = std::move(pipes[1]->read);
  if (pipes[2]) child.stderr_fd = std::move(pipes[2]->read);
  return child;
}

std::string command_output(const std::filesystem::path& program,
                           std::initializer_list<std::string_view> args) {
  std::vector<std::string> argv(args.begin(), args.end());
  auto run = run_captured(program, argv);
  if (!run || !run->success()) return {};
  return std::string(trim_unicode_white_space(utf8_lossy(run->out)));
}

}  // namespace pavrin
