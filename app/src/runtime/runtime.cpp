#include "runtime/runtime.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

namespace pavrin {

Runtime::Runtime(unsigned workers, unsigned blocking_threads,
                 std::chrono::milliseconds unwind_limit)
    : guard_(asio::make_work_guard(*io_)),
      blocking_(blocking_threads == 0 ? 1 : blocking_threads),
      unwind_limit_(unwind_limit) {
  if (workers == 0) workers = 1;
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] { io_->run(); });
  }
}

Runtime::~Runtime() {
  shutdown();
}

void Runtime::spawn(asio::awaitable<void> task) {
  std::lock_guard lock(tasks_->mutex);
  if (tasks_->closing) return;
  const std::uint64_t id = tasks_->next++;
  Task& t = tasks_->live.try_emplace(id, asio::make_strand(*io_)).first->second;
  // Started by a post, never inline: the spawning thread may hold locks (this one included),
  // and a cancellation that shutdown posts to the same strand then always finds it started.
  asio::post(t.strand, [this, id, &t, task = std::move(task)]() mutable {
    asio::co_spawn(
        t.strand, std::move(task),
        asio::bind_cancellation_slot(
            t.cancel.slot(),
            asio::bind_executor(t.strand, [this, id](std::exception_ptr ep) { end(id, ep); })));
  });
}

std::size_t Runtime::live_tasks() {
  std::lock_guard lock(tasks_->mutex);
  return tasks_->live.size();
}

// On the task's strand, so the signal never races the task it cancels.
void Runtime::cancel(std::uint64_t id) {
  asio::cancellation_signal* signal = nullptr;
  {
    std::lock_guard lock(tasks_->mutex);
    const auto it = tasks_->live.find(id);
    if (it == tasks_->live.end()) return;
    signal = &it->second.cancel;
  }
  // Only this strand ends the task, so the signal outlives the call.
  signal->emit(asio::cancellation_type::terminal);
}

void Runtime::end(std::uint64_t id, std::exception_ptr ep) {
  bool closing = false;
  {
    std::lock_guard lock(tasks_->mutex);
    tasks_->live.erase(id);
    closing = tasks_->closing;
    if (tasks_->live.empty()) tasks_->all_ended.notify_all();
  }
  // A task unwinding from shutdown's cancellation is no fault.
  if (ep && !closing && fault_handler_) fault_handler_(ep);
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  bool unwound = false;
  {
    std::unique_lock lock(tasks_->mutex);
    tasks_->closing = true;
    for (auto& [id, task] : tasks_->live) {
      asio::post(task.strand, [this, id = id] { cancel(id); });
    }
    unwound = tasks_->all_ended.wait_for(lock, unwind_limit_, [&] { return tasks_->live.empty(); });
  }
  guard_.reset();
  io_->stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  blocking_.stop();
  blocking_.join();
  if (!unwound) {
    // Destroying these would run what is left of the stuck tasks against freed state.
    (void)io_.release();
    (void)tasks_.release();
  }
}

}  // namespace pavrin
