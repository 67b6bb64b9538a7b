#pragma once
// The watchdog: ends a process once its owner is gone.

#include <sys/types.h>

namespace pavrin::helper {

// Polls every 500 ms; returns when the target is gone, or after sending it SIGTERM once the
// owner is gone. Does nothing for ids below 2 or when running as root.
void watch_process(pid_t owner, pid_t target);

}  // namespace pavrin::helper
