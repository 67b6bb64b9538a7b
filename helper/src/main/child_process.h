#pragma once
// The long-lived child the helper runs (sing-box): started with standard input from the null
// device and the daemon's own standard output and error, polled and stopped by its owner.

#include <sys/types.h>

#include <string>
#include <vector>

#include "pavrin/result.h"

namespace pavrin::helper {

struct ChildProcess {
  pid_t pid = -1;
  bool exited = false;  // its exit status has been collected
  int wait_status = 0;
};

// Starts `program` with `args` (argv[0] is the program path), or the operating-system error
// text.
[[nodiscard]] Result<ChildProcess> spawn_child(const std::string& program,
                                               const std::vector<std::string>& args);

enum class ChildCheck { running, exited, failed };

// A non-blocking check that collects the exit status once the child has ended.
[[nodiscard]] ChildCheck poll_child(ChildProcess& child);

// Waits until the child has ended and collects its status.
void wait_child(ChildProcess& child);

}  // namespace pavrin::helper
