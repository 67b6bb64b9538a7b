#include "watch.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace pavrin::helper {

void watch_process(pid_t owner, pid_t target) {
  if (owner <= 1 || target <= 1 || ::geteuid() == 0) return;
  for (;;) {
    if (::kill(target, 0) != 0) return;
    if (::kill(owner, 0) != 0) {
      ::kill(target, SIGTERM);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

}  // namespace pavrin::helper
