#pragma once
// Runs the built pavrin-apps with an input and collects what it writes.

#include <sys/resource.h>
#include <sys/wait.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pavrin/fd_io.h"
#include "pavrin/process.h"

namespace pavrin::apps::testing {

struct ToolRun {
  int status = -1;  // the exit status; -1 when a signal ended it
  std::string out;
  std::string err;
  long peak_rss_kib = 0;  // the tool's largest resident size
};

// The tool with `args`, `input` on standard input.
inline ToolRun run_tool(const std::vector<std::string>& args, std::string_view input = {}) {
  SpawnRequest request{PAVRIN_APPS_TOOL, args, {}, {}, true, true, true};
  auto child = spawn_child(request);
  if (!child) return {};
  (void)write_all_no_sigpipe(child->stdin_fd.get(), input);
  child->stdin_fd.reset();
  ToolRun run;
  (void)read_all(child->stdout_fd.get(), run.out);
  (void)read_all(child->stderr_fd.get(), run.err);
  int status = 0;
  rusage usage{};
  while (::wait4(child->pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.peak_rss_kib = usage.ru_maxrss;
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

}  // namespace pavrin::apps::testing
