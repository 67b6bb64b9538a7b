// Polling for a condition another process or thread makes true.
#pragma once

#include <chrono>
#include <thread>

#include "pavrin/testing/time_scale.h"

namespace pavrin::testing {

// Checks `condition` every `poll` until it holds or `limit` (scaled for the tree and the
// machine's load) has passed; its last value.
template <class F>
[[nodiscard]] bool eventually(F condition, std::chrono::milliseconds limit,
                              std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(poll);
  }
  return condition();
}

}  // namespace pavrin::testing
