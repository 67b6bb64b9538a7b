#include "child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "pavrin/os_error.h"
#include "platform/platform.h"

extern char** environ;

namespace pavrin::helper {
namespace {

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  int error = 0;
  bool actions_ready = false;
  bool attributes_ready = false;

  SpawnSetup() {
    error = posix_spawn_file_actions_init(&actions);
    actions_ready = error == 0;
    if (error == 0) error = posix_spawnattr_init(&attributes);
    attributes_ready = actions_ready && error == 0;
  }
  ~SpawnSetup() {
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Result<ChildProcess> spawn_child(const std::string& program, const std::vector<std::string>& args) {
  SpawnSetup setup;
  int rc = setup.error;
  if (rc == 0) {
    rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (rc == 0) rc = platform::spawn_only_standard_streams(&setup.actions, &setup.attributes);
  if (rc != 0) return unexpected(os_error_text(rc));

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  ChildProcess child;
  rc = posix_spawn(&child.pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                   environ);
  if (rc != 0) return unexpected(os_error_text(rc));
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
