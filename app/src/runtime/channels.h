#pragma once
// The two channels between tasks: an unbounded queue (every item is delivered once) and a
// latest-value slot (a reader sees only the newest value).

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

namespace pavrin {

namespace detail {

// A wake-up that is never lost: at most one pending signal is kept.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : ch_(ex, 1) {}
  void notify() { (void)ch_.try_send(std::error_code{}, true); }
  asio::awaitable<void> wait() {
    try {
      co_await ch_.async_receive(asio::use_awaitable);
    } catch (...) {
      reopen();
      throw;
    }
  }
  void close() { ch_.close(); }

 private:
  // Asio 1.22 leaves a one-slot channel whose only waiting receive was cancelled refusing
  // every try_send until the next receive begins: a wake-up in between would be lost. A
  // receive that a send completes at once puts the channel back; a concurrent notify may
  // leave one spare wake-up behind, which a waiter only takes as a reason to look again.
  void reopen() {
    ch_.async_receive([](std::error_code, bool) {});
    (void)ch_.try_send(std::error_code{}, true);
  }

  asio::experimental::concurrent_channel<void(std::error_code, bool)> ch_;
};

}  // namespace detail

template <class T>
class UnboundedQueue {
 public:
  explicit UnboundedQueue(const asio::any_io_executor& ex) : signal_(ex) {}

  // Never blocks; drops the item only once the queue is closed.
  void send(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      items_.push_back(std::move(item));
    }
    signal_.notify();
  }

  // No more items are taken; the reader gets those already queued, then none.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    signal_.notify();
  }

  // The oldest item, waiting for one when the queue is empty; none once it is closed and
  // empty. One reader.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          T item = std::move(items_.front());
          items_.pop_front();
          co_return item;
        }
        if (closed_) co_return std::nullopt;
      }
      co_await signal_.wait();
    }
  }

  [[nodiscard]] std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  detail::Signal signal_;
};

template <class T>
class LatestValue {
 public:
  LatestValue(const asio::any_io_executor& ex, T initial)
      : value_(std::move(initial)), signal_(ex) {}

  // Replaces the value; a waiting reader wakes up.
  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
      ++version_;
    }
    signal_.notify();
  }

  // Stores the value in any case; the version moves and a reader wakes only when it differs
  // from the stored one. True when it did.
  bool set_if_changed(T value) {
    {
      std::lock_guard lock(mutex_);
      const bool changed = !(value_ == value);
      value_ = std::move(value);
      if (!changed) return false;
      ++version_;
    }
    signal_.notify();
    return true;
  }

  // The value and its version.
  [[nodiscard]] std::pair<T, std::uint64_t> get() const {
    std::lock_guard lock(mutex_);
    return {value_, version_};
  }

  // Waits until the version differs from `seen`, then gives the newest value and version. One
  // reader.
  asio::awaitable<std::pair<T, std::uint64_t>> changed(std::uint64_t seen) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (version_ != seen) co_return std::pair<T, std::uint64_t>{value_, version_};
      }
      co_await signal_.wait();
    }
  }

 private:
  mutable std::mutex mutex_;
  T value_;
  std::uint64_t version_ = 0;
  detail::Signal signal_;
};

}  // namespace pavrin
