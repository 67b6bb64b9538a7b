#include "runtime/runtime.h"

#include <algorithm>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

#include "runtime/allocator_arenas.h"

namespace pavrin {
namespace {

// The first of the runtime's threads.
std::unique_ptr<asio::thread_pool> start_blocking_pool(unsigned threads) {
  share_allocator_arenas();
  return std::make_unique<asio::thread_pool>(threads == 0 ? 1 : threads);
}

}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking_threads,
                 std::chrono::milliseconds unwind_limit)
    : guard_(asio::make_work_guard(*io_)),
      blocking_(start_blocking_pool(blocking_threads)),
      unwind_limit_(unwind_limit) {
  if (workers == 0) workers = 1;
  workers_.reserve(workers);
  workers_running_->threads = workers;
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([io = io_.get(), running = workers_running_] {
      io->run();
      running->done();
    });
  }
}

void Runtime::Running::done() {
  {
    std::lock_guard lock(mutex);
    --threads;
  }
  ended.notify_all();
}

bool Runtime::Running::wait_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mutex);
  if (!deadline) {
    ended.wait(lock, [&] { return threads == 0; });
    return true;
  }
  return ended.wait_until(lock, *deadline, [&] { return threads == 0; });
}

Runtime::~Runtime() {
  shutdown();
  if (!ended_) {
    // Abandoned threads may still run in these: they are left to the end of the process.
    (void)blocking_.release();
    (void)io_.release();
    (void)tasks_.release();
  }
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

bool Runtime::shutdown(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (stopped_) return ended_;
  stopped_ = true;
  auto unwind_until = std::chrono::steady_clock::now() + unwind_limit_;
  if (deadline) unwind_until = std::min(unwind_until, *deadline);
  bool unwound = false;
  {
    std::unique_lock lock(tasks_->mutex);
    tasks_->closing = true;
    for (auto& [id, task] : tasks_->live) {
      asio::post(task.strand, [this, id = id] { cancel(id); });
    }
    unwound =
        tasks_->all_ended.wait_until(lock, unwind_until, [&] { return tasks_->live.empty(); });
  }
  guard_.reset();
  io_->stop();
  bool ended = workers_running_->wait_until(deadline);
  if (ended) {
    for (auto& t : workers_) t.join();
    blocking_->stop();
    if (!deadline) {
      blocking_->join();
    } else {
      // The pool's join cannot give up: it runs on a thread of its own that is waited for.
      auto pool = std::make_shared<Running>();
      pool->threads = 1;
      std::thread([blocking = blocking_.get(), pool] {
        blocking->join();
        pool->done();
      }).detach();
      ended = pool->wait_until(deadline);
    }
  }
  if (!ended) {
    // Something still runs a step that hangs: it keeps what it uses, and the process ends.
    // The pointers stay as they are: an abandoned worker may still read them (a cancellation
    // it runs looks up its task); the destructor leaves what they own behind.
    for (auto& t : workers_) {
      if (t.joinable()) t.detach();
    }
    ended_ = false;
    return false;
  }
  if (!unwound) {
    // Destroying these would run what is left of the stuck tasks against freed state.
    (void)io_.release();
    (void)tasks_.release();
  }
  return true;
}

}  // namespace pavrin
