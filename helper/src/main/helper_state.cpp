#include "helper_state.h"

#include <signal.h>

#include <chrono>
#include <thread>
#include <utility>

namespace pavrin::helper {
namespace {

constexpr int kStopPolls = 30;
constexpr auto kStopPollInterval = std::chrono::milliseconds(100);

}  // namespace

HelperState::~HelperState() {
  stop_child(*this);
}

void stop_child(HelperState& state) {
  std::optional<ChildProcess> child = std::exchange(state.child, std::nullopt);
  if (child) {
    if (!child->exited) kill(child->pid, SIGTERM);
    bool still_running = false;
    for (int i = 0; i < kStopPolls; ++i) {
      ChildCheck check = poll_child(*child);
      still_running = check == ChildCheck::running;
      if (!still_running) break;
      std::this_thread::sleep_for(kStopPollInterval);
    }
    if (still_running) {
      if (!child->exited) kill(child->pid, SIGKILL);
      wait_child(*child);
    }
  }
  state.kill_switch = false;
  ++state.generation;
}

bool child_running(HelperState& state) {
  if (!state.child) return false;
  return poll_child(*state.child) == ChildCheck::running;
}

void release_tunnel_lease(const TunnelLease& lease, SharedHelperState& shared) {
  if (!lease.owns_tunnel) return;
  std::lock_guard lock(shared.mutex);
  if (shared.state.generation == lease.owner_generation && !shared.state.kill_switch) {
    stop_child(shared.state);
  }
}

}  // namespace pavrin::helper
