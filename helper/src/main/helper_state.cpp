#include "helper_state.h"

#include <signal.h>

#include <chrono>
#include <thread>
#include <utility>

namespace pavrin::helper {
namespace {

constexpr int kStopPolls = 30;
constexpr auto kStopPollInterval = std::chrono::milliseconds(100);

// Stops the tunnel this lease launched unless a later start or stop has replaced it.
bool stop_leased_tunnel(const TunnelLease& lease, SharedHelperState& shared,
                        bool keep_for_kill_switch) {
  if (!lease.owns_tunnel) return false;
  std::lock_guard lock(shared.mutex);
  if (shared.state.generation != lease.owner_generation) return false;
  if (keep_for_kill_switch && shared.state.kill_switch) return false;
  stop_child(shared.state);
  return true;
}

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
  (void)stop_leased_tunnel(lease, shared, /*keep_for_kill_switch=*/true);
}

bool launched_since(const TunnelLease& before, const TunnelLease& after) {
  // Every launch follows a stop_child, which raises the generation.
  return after.owns_tunnel &&
         (!before.owns_tunnel || after.owner_generation != before.owner_generation);
}

bool stop_undelivered_start(const TunnelLease& lease, SharedHelperState& shared) {
  return stop_leased_tunnel(lease, shared, /*keep_for_kill_switch=*/false);
}

}  // namespace pavrin::helper
