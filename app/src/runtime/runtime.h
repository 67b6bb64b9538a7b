#pragma once
// The asynchronous runtime: one io_context run by a few worker threads for tasks, and a
// thread pool for blocking steps that a task awaits. It ends what it started: shutdown
// cancels every task and lets it unwind before anything the tasks reference goes away.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace pavrin {

class Runtime {
 public:
  // Called with a task's escaped exception (a bug); the task is gone, the runtime goes on.
  using FaultHandler = std::function<void(std::exception_ptr)>;

  // How long shutdown lets cancelled tasks unwind.
  static constexpr std::chrono::milliseconds kUnwindLimit{5000};

  explicit Runtime(unsigned workers = 4, unsigned blocking_threads = 8,
                   std::chrono::milliseconds unwind_limit = kUnwindLimit);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] asio::io_context& io() { return *io_; }
  [[nodiscard]] asio::io_context::executor_type executor() { return io_->get_executor(); }

  void set_fault_handler(FaultHandler handler) { fault_handler_ = std::move(handler); }

  // Starts a task on the workers (on a strand of its own); it is not awaited. A task is a
  // coroutine function with its inputs as parameters: a temporary capturing lambda would die
  // before its coroutine does. Once shutdown has begun a task is dropped unstarted.
  void spawn(asio::awaitable<void> task);

  // Tasks started and not yet ended.
  [[nodiscard]] std::size_t live_tasks();

  // Runs `f` on the blocking pool; the awaiting task resumes on its own executor. Pass `f`
  // as a named object: GCC 12 mishandles some temporaries inside a co_await expression.
  template <class F>
  asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      co_await asio::co_spawn(blocking_->get_executor(), call_void(std::move(f)), uncancelled());
    } else {
      // co_spawn needs a default-constructible result; carry it in an optional.
      std::optional<R> r = co_await asio::co_spawn(blocking_->get_executor(),
                                                   call_value<R>(std::move(f)), uncancelled());
      co_return std::move(*r);
    }
  }

  // Cancels every task (its next co_await throws), keeps the workers running until all have
  // unwound or the unwind limit has passed, then stops and joins the workers and the pool.
  // Tasks that did not unwind in time are never resumed nor destroyed: their frames may
  // reference what the caller is about to destroy, so they are left behind as the process
  // ends. Call it before destroying anything a task references.
  //
  // With a deadline, nothing waits past it: a worker or a blocking step still busy then (a
  // program it runs hangs) is abandoned with the pool and the io_context, and the result is
  // false; the caller must then end the process without destroying anything a task or a
  // blocking step references. True when everything ended.
  bool shutdown(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

 private:
  // A blocking step cannot be cancelled, and a cancellation handed into the pool's thread
  // would race the step there: the awaiting task sees it at its next wait instead.
  // Spelled out: clang will not deduce a member's return type used above its definition.
  static asio::cancellation_slot_binder<asio::use_awaitable_t<>, asio::cancellation_slot>
  uncancelled() {
    return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  }

  // Coroutine functions, not capturing lambdas: GCC 12 destroys a coroutine lambda's
  // init-captures twice.
  template <class F>
  static asio::awaitable<void> call_void(F f) {
    f();
    co_return;
  }
  template <class R, class F>
  static asio::awaitable<std::optional<R>> call_value(F f) {
    co_return std::optional<R>(f());
  }

  using Strand = asio::strand<asio::io_context::executor_type>;
  struct Task {
    explicit Task(Strand s) : strand(std::move(s)) {}
    Strand strand;
    asio::cancellation_signal cancel;
  };
  struct Tasks {
    std::mutex mutex;
    std::condition_variable all_ended;
    std::map<std::uint64_t, Task> live;  // nodes stay put: a task's signal is bound to it
    std::uint64_t next = 0;
    bool closing = false;
  };

  void cancel(std::uint64_t id);
  void end(std::uint64_t id, std::exception_ptr ep);

  // Declared before the io_context: a task's frame refers to its signal until it is gone.
  std::unique_ptr<Tasks> tasks_ = std::make_unique<Tasks>();
  // Threads of the runtime that have not ended yet; shared with them, so that an abandoned
  // thread never touches freed memory.
  struct Running {
    std::mutex mutex;
    std::condition_variable ended;
    unsigned threads = 0;
    void done();
    bool wait_until(std::optional<std::chrono::steady_clock::time_point> deadline);
  };

  std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>();
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::unique_ptr<asio::thread_pool> blocking_;
  std::shared_ptr<Running> workers_running_ = std::make_shared<Running>();
  std::vector<std::thread> workers_;
  FaultHandler fault_handler_;
  std::chrono::milliseconds unwind_limit_;
  bool stopped_ = false;
  bool ended_ = true;
};

}  // namespace pavrin
