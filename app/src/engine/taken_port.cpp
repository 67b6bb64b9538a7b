#include "engine/taken_port.h"

#include <chrono>

#include "runtime/sleep.h"

namespace pavrin {
namespace {

// The core's pipes end with it; their last lines are read soon after.
constexpr int kOutputEndChecks = 100;
constexpr std::chrono::milliseconds kOutputEndPause{20};

}  // namespace

asio::awaitable<bool> ended_on_taken_port(const CoreProcess& core) {
  for (int i = 0; i < kOutputEndChecks; ++i) {
    if (auto said = core.said_port_taken()) co_return *said;
    co_await sleep_for(kOutputEndPause);
  }
  co_return core.said_port_taken().value_or(false);
}

}  // namespace pavrin
