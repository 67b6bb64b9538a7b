#include "child_process.h"

#include <sys/wait.h>

#include <cerrno>

#include "pavrin/os_error.h"
#include "pavrin/process.h"

namespace pavrin::helper {

Result<ChildProcess> spawn_child(const std::string& program, const std::vector<std::string>& args) {
  // sing-box writes into the daemon's own output and error (the launch daemon's log).
  SpawnRequest request;
  request.program = program;
  if (!args.empty()) request.args.assign(args.begin() + 1, args.end());
  request.inherit_output = true;
  auto spawned = pavrin::spawn_child(request);
  if (!spawned) return unexpected(os_error_text(spawned.error().value()));
  ChildProcess child;
  child.pid = spawned->pid;
  return child;
}

ChildCheck poll_child(ChildProcess& child) {
  if (child.exited) return ChildCheck::exited;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(child.pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return ChildCheck::failed;
  if (r == 0) return ChildCheck::running;
  child.exited = true;
  child.wait_status = status;
  return ChildCheck::exited;
}

void wait_child(ChildProcess& child) {
  if (child.exited) return;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(child.pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  child.exited = true;
  if (r == child.pid) child.wait_status = status;
}

}  // namespace pavrin::helper
