#pragma once
// Runs one asynchronous call on a Runtime and waits for its result on the test thread.

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "pavrin/testing/time_scale.h"
#include "runtime/runtime.h"

namespace pavrin::testing {

namespace detail {
// co_spawn needs a default-constructible result; carry it in an optional.
template <class T>
asio::awaitable<std::optional<T>> into_optional(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}
}  // namespace detail

// `task` must own its inputs (a coroutine function's parameters) or refer to objects that
// outlive the wait. Throws when the task has not ended within `limit` (scaled for the tree and
// the load).
template <class T>
T run_on(Runtime& runtime, asio::awaitable<T> task,
         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto result =
      asio::co_spawn(runtime.executor(), detail::into_optional(std::move(task)), asio::use_future);
  if (result.wait_for(scaled(limit)) != std::future_status::ready) {
    throw std::runtime_error("task did not end in time");
  }
  return std::move(*result.get());
}

inline void run_on(Runtime& runtime, asio::awaitable<void> task,
                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto done = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
  if (done.wait_for(scaled(limit)) != std::future_status::ready) {
    throw std::runtime_error("task did not end in time");
  }
  done.get();
}

}  // namespace pavrin::testing
