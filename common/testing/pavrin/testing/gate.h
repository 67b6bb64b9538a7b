// Holds other threads (a handler, a hook) until the test lets them go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "pavrin/testing/time_scale.h"

namespace pavrin::testing {

class Gate {
 public:
  // Held until open(), or until `limit` (scaled) has passed, so that a test that fails before
  // opening it still ends; whether it was opened.
  bool wait_open(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    cv_.notify_all();
    return cv_.wait_for(lock, scaled(limit), [&] { return open_; });
  }
  // Whether at least `count` waits have begun within `limit` (scaled).
  bool wait_for_waiters(int count = 1, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, scaled(limit), [&] { return waiting_ >= count; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// Opens the gate when it goes out of scope: held threads go on even when the test stops early.
class GateOpener {
 public:
  explicit GateOpener(Gate& gate) : gate_(gate) {}
  GateOpener(const GateOpener&) = delete;
  GateOpener& operator=(const GateOpener&) = delete;
  ~GateOpener() { gate_.open(); }

 private:
  Gate& gate_;
};

}  // namespace pavrin::testing
