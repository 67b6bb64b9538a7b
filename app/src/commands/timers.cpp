#include "commands/timers.h"

#include <chrono>
#include <cstdint>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "commands/expiry_notice.h"
#include "engine/unix_now.h"
#include "update/interrupted_update.h"

namespace pavrin {
namespace {

constexpr std::int64_t kSecondsPerHour = 3600;

// Throws once the runtime cancels the task, which ends the timer's loop.
asio::awaitable<void> wait_for(std::chrono::milliseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  co_await timer.async_wait(asio::use_awaitable);
}

// A stored subscription downloaded at least its update interval ago. A download time in the
// future is never due.
bool refresh_due(App app) {
  const auto now = static_cast<std::int64_t>(unix_now());
  auto inner = app.state().inner.lock();
  if (!inner->subscription) return false;
  const SubInfo& info = inner->subscription->info;
  // now - updated_at >= interval, without subtracting a stored value that may be any number.
  const std::int64_t interval = static_cast<std::int64_t>(info.update_interval_h) * kSecondsPerHour;
  return info.updated_at <= now - interval;
}

}  // namespace

asio::awaitable<void> update_check_timer(App app, TaskSteps steps) {
  const Timings& timings = app.state().timings;
  co_await wait_for(timings.update_first_check);
  for (;;) {
    co_await steps.check_update(app);
    co_await wait_for(timings.update_check_period);
  }
}

asio::awaitable<void> subscription_refresh_timer(App app, TaskSteps steps) {
  const Timings& timings = app.state().timings;
  for (;;) {
    co_await wait_for(timings.subscription_timer_period);
    if (refresh_due(app)) co_await steps.refresh_subscription(app);
    check_expiry_notice(app);
  }
}

asio::awaitable<void> interrupted_update_timer(App app,
                                               std::optional<std::filesystem::path> executable) {
  const Timings& timings = app.state().timings;
  const std::filesystem::path data_dir = app.state().data_dir;
  for (;;) {
    co_await wait_for(timings.interrupted_update_retry);
    auto finish = [executable, data_dir] {
      return finish_interrupted_update(executable, data_dir);
    };
    shell::Recovery recovery = co_await app.runtime().run_blocking(finish);
    for (const std::string& line : recovery.ignored) log_message(app.state(), line);
    if (recovery.done) {
      log_message(app.state(), "what an interrupted update left is cleaned up");
      co_return;
    }
  }
}

}  // namespace pavrin
