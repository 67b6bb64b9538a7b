#include "core/start_core.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "core/bundle_paths.h"
#include "core/core_document.h"
#include "core/core_output.h"
#include "core/self_path.h"
#include "pavrin/fd_io.h"
#include "pavrin/os_error.h"
#include "pavrin/physical_interface.h"
#include "pavrin/process.h"
#include "pavrin/utf8.h"

namespace pavrin {
namespace {

// The value of the first trimmed line that starts with `key`, trimmed; none when no line
// does.
std::optional<std::string_view> first_field(std::string_view text, std::string_view key) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const auto line = trim_unicode_white_space(text.substr(start, end - start));
    if (line.substr(0, key.size()) == key) {
      return trim_unicode_white_space(line.substr(key.size()));
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Reaps the watchdog whenever it ends, without anyone waiting for it.
void start_watchdog(const std::filesystem::path& program, pid_t core_pid) {
  if (program.empty()) return;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(program, ec)) return;
  SpawnRequest request;
  request.program = program;
  request.args = {"watch", std::to_string(::getpid()), std::to_string(core_pid)};
  auto child = spawn_child(request);
  if (!child) return;
  const pid_t pid = child->pid;
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the watchdog stays a zombie after it ends, which harms nothing else.
  }
}

void start_reader(UniqueFd pipe, const std::string& prefix, const LogSinkPtr& sink,
                  const std::shared_ptr<CoreOutputWatch>& watch) {
  if (!pipe) return;
  try {
    std::thread(pump_output_to_log, std::move(pipe), prefix, sink, watch).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the pipe closes, and a core that writes to it then ends, which
    // the caller notices as an exited core.
  }
}

}  // namespace

CoreLaunch CoreLaunch::for_this_app() {
  return CoreLaunch{SystemRoot::from_environment(), helper_program_path()};
}

std::filesystem::path helper_program_path() {
  const auto own = own_executable_path();
  return watchdog_path(own.value_or(std::filesystem::path()), PAVRIN_DEVELOPMENT_HELPER_PATH);
}

bool route_has_default_gateway(const std::string& device, std::string_view route_output) {
  const auto interface = first_field(route_output, "interface:");
  if (!interface || *interface != device) return false;
  const auto gateway = first_field(route_output, "gateway:");
  return gateway && !gateway->empty();
}

std::filesystem::path watchdog_path(const std::filesystem::path& own_executable,
                                    const std::filesystem::path& fallback) {
  if (const auto bundle = bundle_of(own_executable)) {
    const auto bundled = bundle_resources(*bundle) / "service" / "pavrin-helper";
    std::error_code ec;
    if (std::filesystem::is_regular_file(bundled, ec)) return bundled;
  }
  return fallback;
}

Result<CoreProcess> start_core(const std::filesystem::path& xray_dir, nlohmann::json& document,
                               const LogSinkPtr& sink, std::string_view prefix,
                               const CoreLaunch& launch) {
  auto interface = find_physical_interface(launch.root, route_has_default_gateway);
  if (!interface) return unexpected(interface.error());
  adapt_core_document(document, *interface);

  SpawnRequest request;
  request.program = xray_dir / "xray";
  request.args = {"run", "-c", "stdin:"};
  request.env = {{"XRAY_LOCATION_ASSET", xray_dir.string()}};
  request.cwd = xray_dir;
  request.pipe_stdin = request.pipe_stdout = request.pipe_stderr = true;
  auto child = spawn_child(request);
  if (!child) return unexpected("core_start:" + os_error_text(child.error().value()));
  CoreProcess core(child->pid);

  start_watchdog(launch.watchdog, core.pid());

  // A core that has already gone makes this fail; the caller notices it exited.
  (void)write_all_no_sigpipe(child->stdin_fd.get(), document.dump());
  child->stdin_fd.reset();

  const std::string prefix_text(prefix);
  auto watch = std::make_shared<CoreOutputWatch>();
  core.watch_output(watch);
  start_reader(std::move(child->stdout_fd), prefix_text, sink, watch);
  start_reader(std::move(child->stderr_fd), prefix_text, sink, watch);
  return core;
}

}  // namespace pavrin
