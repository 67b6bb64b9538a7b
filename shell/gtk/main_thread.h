#pragma once
// Carrying work to the GTK main thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace pavrin::shell::gtk {

class MainThread {
 public:
  // Called once by the thread that runs the loop.
  void mark() { id_ = std::this_thread::get_id(); }
  [[nodiscard]] bool here() const { return id_.load() == std::this_thread::get_id(); }

  // Queues `fn` on the main loop; safe from any thread.
  static void post(std::function<void()> fn);

  // Runs `fn` on the main thread and waits for its result: directly when already there, else
  // through the loop. nullopt when the loop does not get to it in time (it is ending).
  template <class T>
  [[nodiscard]] std::optional<T> run(
      std::function<T()> fn, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    if (here()) return fn();
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> result = promise->get_future();
    post([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); });
    if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result.get();
  }

 private:
  std::atomic<std::thread::id> id_{};
};

}  // namespace pavrin::shell::gtk
