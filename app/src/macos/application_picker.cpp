#include "macos/application_picker.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "pavrin/fd_io.h"
#include "pavrin/os_error.h"
#include "pavrin/process.h"

namespace pavrin {
namespace {

namespace fs = std::filesystem;

// 256 icons of 64 x 64 pixels take a few MiB; a tool that writes more is broken.
constexpr std::size_t kMaxToolOutput = 32 * 1024 * 1024;

// The tool's process, reaped exactly once: killed first when its run is abandoned.
class ToolProcess {
 public:
  explicit ToolProcess(pid_t pid) : pid_(pid) {}
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;
  ~ToolProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
  }

  Status wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno == EINTR) continue;
      pid_ = -1;
      return unexpected(os_error_text(errno));
    }
    pid_ = -1;
    return {};
  }

 private:
  pid_t pid_;
};

// Everything up to the end of the output, within kMaxToolOutput.
Status read_output(int fd, std::string& out) {
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_error_text(errno));
    }
    if (n == 0) return {};
    if (out.size() + static_cast<std::size_t>(n) > kMaxToolOutput) {
      return unexpected(os_error_text(EMSGSIZE));
    }
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

Result<Json> parse_answer(std::string_view output) {
  auto doc = parse_strict_json(output);
  if (!doc) return unexpected(doc.error());
  return std::move(doc->value);
}

bool names_regular_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && path.front() == '/' && fs::is_regular_file(path, ec);
}

}  // namespace

fs::path picker_tool_path(const std::optional<fs::path>& own_executable, const fs::path& fallback) {
  if (!own_executable || !own_executable->has_parent_path()) return fallback;
  // The ".." stays: inside a bundle the executable's folder is Contents/MacOS.
  const fs::path bundled =
      own_executable->parent_path() / ".." / "Resources" / "service" / "pavrin-apps";
  std::error_code ec;
  return fs::is_regular_file(bundled, ec) ? bundled : fallback;
}

Result<Json> load_application_icons(const std::vector<std::string>& paths, const fs::path& tool) {
  std::vector<std::string> kept;
  for (const std::string& path : paths) {
    if (names_regular_file(path)) kept.push_back(path);
  }
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());

  SpawnRequest request;
  request.program = tool;
  request.args = {"icons"};
  request.pipe_stdin = true;
  request.pipe_stdout = true;
  auto child = spawn_child(request);
  if (!child) return unexpected(os_error_text(child.error().value()));
  ToolProcess process(child->pid);

  const std::string input = Json(kept).dump(-1, ' ', false, Json::error_handler_t::replace);
  if (auto written = write_all_no_sigpipe(child->stdin_fd.get(), input); !written) {
    return unexpected(written.error());
  }
  child->stdin_fd.reset();  // the end of the list

  std::string output;
  if (auto read = read_output(child->stdout_fd.get(), output); !read) {
    return unexpected(read.error());
  }
  if (auto waited = process.wait(); !waited) return unexpected(waited.error());
  return parse_answer(output);
}

Result<Json> run_application_picker(const fs::path& tool) {
  auto run = run_captured(tool, {"choose"}, CaptureLimits{.max_bytes_per_stream = kMaxToolOutput});
  if (!run) return unexpected(os_error_text(run.error().value()));
  return parse_answer(run->out);
}

}  // namespace pavrin
