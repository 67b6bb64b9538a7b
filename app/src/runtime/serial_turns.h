#pragma once
// One thing changed by one caller at a time, in the order the callers asked: a ticket lock.
// The blocking steps run on the callers' own threads; a caller may give up waiting at a
// deadline, and the callers after it move up.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace pavrin {

class SerialTurns {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Held while the caller's step runs; the next caller's turn begins when it is dropped.
  class Turn {
   public:
    explicit Turn(SerialTurns& owner) : owner_(&owner) {}
    Turn(Turn&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
      if (owner_ != nullptr) owner_->pass_on();
    }

   private:
    SerialTurns* owner_;
  };

  // Waits until every caller that asked before has finished; none when `deadline` passed
  // first (nothing then runs for this caller).
  [[nodiscard]] std::optional<Turn> wait(std::optional<Deadline> deadline = std::nullopt) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_++;
    const auto mine = [&] { return serving_ == ticket; };
    if (!deadline) {
      changed_.wait(lock, mine);
    } else if (!changed_.wait_until(lock, *deadline, mine)) {
      given_up_.insert(ticket);
      return std::nullopt;
    }
    return std::optional<Turn>(std::in_place, *this);
  }

  // Callers holding or awaiting a turn.
  [[nodiscard]] std::size_t busy() {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(next_ - serving_) - given_up_.size();
  }
  [[nodiscard]] bool idle() { return busy() == 0; }

 private:
  void pass_on() {
    {
      std::lock_guard lock(mutex_);
      ++serving_;
      while (given_up_.erase(serving_) != 0) ++serving_;
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
  std::set<std::uint64_t> given_up_;  // tickets whose callers stopped waiting
};

}  // namespace pavrin
