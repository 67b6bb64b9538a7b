#pragma once
// A value that is only reached through its lock. A thread that locks it while it already holds
// it ends the program with a message rather than waiting for itself for good (the evaluation
// order of one expression holding two locks differs between compilers).

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

namespace pavrin {

template <class T>
class Guarded {
 public:
  // The value, locked for the lifetime of this object. Keep it short: never across a wait.
  class Locked {
   public:
    explicit Locked(Guarded& g) : owner_(&g), lock_(g.acquire()), value_(&g.value_) {}
    Locked(Locked&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          value_(other.value_) {}
    Locked& operator=(Locked&&) = delete;
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ~Locked() {
      if (owner_ != nullptr) owner_->holder_.store(std::thread::id{}, std::memory_order_relaxed);
    }
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }

   private:
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  [[nodiscard]] Locked lock() { return Locked(*this); }

 private:
  std::unique_lock<std::mutex> acquire() {
    const std::thread::id self = std::this_thread::get_id();
    if (holder_.load(std::memory_order_relaxed) == self) {
      std::fputs("a guarded value locked again by the thread that holds it\n", stderr);
      std::abort();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    holder_.store(self, std::memory_order_relaxed);
    return lock;
  }

  std::mutex mutex_;
  // The thread holding the lock; only that thread can find its own id here.
  std::atomic<std::thread::id> holder_{};
  T value_;
};

}  // namespace pavrin
