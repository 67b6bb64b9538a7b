#pragma once
// Running a program as a child process: an argument vector (never a shell), standard input
// from the null device, standard output and error captured, every other inherited
// descriptor closed in the child, and the child always reaped.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "pavrin/result.h"
#include "pavrin/unique_fd.h"

namespace pavrin {

struct CapturedOutput {
  std::optional<int> exit_code;  // none when a signal ended the child
  std::string out;
  std::string err;

  [[nodiscard]] bool success() const { return exit_code == 0; }
};

struct CaptureLimits {
  // Past this many bytes on either stream the child is killed and the run fails.
  std::size_t max_bytes_per_stream = 16 * 1024 * 1024;
  // Past this time the child is killed and the run fails; a run asked for after it does not
  // start.
  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt;
};

// Starts `program` (a path, not searched in PATH) with `args` after argv[0], waits for it
// and returns what it wrote. Fails with the system's error when it cannot be started, with
// std::errc::message_size when it writes more than the limits allow, and with
// std::errc::timed_out when it has not ended by the limits' deadline.
[[nodiscard]] Result<CapturedOutput, std::error_code> run_captured(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    CaptureLimits limits = {});

struct SpawnRequest {
  std::filesystem::path program;  // a path, not searched in PATH
  std::vector<std::string> args;  // after argv[0]
  // Set in the child on top of this process's environment.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> cwd;
  // Streams without a pipe are connected to the null device, except output and error when
  // `inherit_output` is set: those stay this process's own.
  bool pipe_stdin = false;
  bool pipe_stdout = false;
  bool pipe_stderr = false;
  bool inherit_output = false;
};

// A started child: the caller owns the process id (it must reap it) and this side of each
// requested pipe.
struct SpawnedChild {
  pid_t pid = -1;
  UniqueFd stdin_fd;
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;
};

// Starts a child that runs on its own; inherited descriptors are closed in it as for
// run_captured. Fails with the system's error when it cannot be started.
[[nodiscard]] Result<SpawnedChild, std::error_code> spawn_child(const SpawnRequest& request);

// The standard output of a program that starts and exits with status 0, decoded as UTF-8
// (invalid sequences replaced) and trimmed of white space; otherwise the empty text.
[[nodiscard]] std::string command_output(const std::filesystem::path& program,
                                         std::initializer_list<std::string_view> args);

}  // namespace pavrin
