#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pavrin/result.h"
#include "pavrin/testing/eventually.h"
#include "runtime/channels.h"

namespace pavrin {
namespace {

using namespace std::chrono_literals;

// A coroutine lambda's captures live in its closure object, so the closure must outlive the
// coroutine: tasks here are named lambdas that the test keeps, started through a pointer.
template <class F>
asio::awaitable<void> invoke(F* f) {
  co_await (*f)();
}

// Runs a task on the runtime and waits for it on the test thread.
template <class F>
void run_task(Runtime& rt, F make_task) {
  std::promise<void> done;
  auto task = [&]() -> asio::awaitable<void> {
    co_await make_task();
    done.set_value();
  };
  rt.spawn(invoke(&task));
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(Runtime, BlockingStepRunsOnThePoolAndResumesOnAWorker) {
  Runtime rt(2, 2);
  std::thread::id pool_thread;
  bool resumed_on_worker = false;
  Result<std::string> answer = unexpected("not run");
  run_task(rt, [&]() -> asio::awaitable<void> {
    answer = co_await rt.run_blocking([&]() -> Result<std::string> {
      pool_thread = std::this_thread::get_id();
      return std::string("done");
    });
    resumed_on_worker = rt.io().get_executor().running_in_this_thread();
  });
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, "done");
  EXPECT_NE(pool_thread, std::this_thread::get_id());
  EXPECT_TRUE(resumed_on_worker);
}

TEST(Runtime, BlockingStepMayOwnWhatItCaptures) {
  Runtime rt(2, 2);
  std::string joined;
  run_task(rt, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      std::string part(100, static_cast<char>('a' + i % 26));
      auto job = [part, shared = std::make_shared<std::vector<int>>(10, i)]() {
        return part.substr(0, 1) + std::to_string(shared->size());
      };
      joined += co_await rt.run_blocking(std::move(job));
      auto side_effect = [owned = std::string(64, 'x'), &joined]() {
        joined += owned.substr(0, 1);
      };
      co_await rt.run_blocking(std::move(side_effect));
    }
  });
  EXPECT_EQ(joined.size(), 50u * 4);
  EXPECT_EQ(joined.substr(0, 8), "a10xb10x");
}

TEST(Runtime, EscapedExceptionReachesTheFaultHandlerAndTheRuntimeGoesOn) {
  Runtime rt(1, 1);
  std::promise<void> fault;
  rt.set_fault_handler([&](std::exception_ptr) { fault.set_value(); });
  auto faulty = []() -> asio::awaitable<void> {
    throw std::runtime_error("bug");
    co_return;
  };
  rt.spawn(invoke(&faulty));
  ASSERT_EQ(fault.get_future().wait_for(10s), std::future_status::ready);
  bool ran = false;
  run_task(rt, [&]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  });
  EXPECT_TRUE(ran);
}

// Counts its own end; the frames below hold one, so its write shows when a frame unwinds.
struct EndMark {
  std::atomic<int>* ends;
  ~EndMark() { ends->fetch_add(1); }
};

asio::awaitable<void> wait_an_hour(std::atomic<int>* started, std::atomic<int>* ends) {
  EndMark mark{ends};
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  ++*started;
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> wait_on_a_channel(std::atomic<int>* started, std::atomic<int>* ends,
                                        UnboundedQueue<int>* queue) {
  EndMark mark{ends};
  ++*started;
  (void)co_await queue->receive();
}

TEST(Runtime, ShutdownUnwindsEveryTaskBeforeItReturns) {
  auto rt = std::make_unique<Runtime>(2, 2);
  auto started = std::make_unique<std::atomic<int>>(0);
  auto ends = std::make_unique<std::atomic<int>>(0);
  // Bound to the runtime's executor, so it goes before the runtime.
  auto queue = std::make_unique<UnboundedQueue<int>>(rt->executor());
  for (int i = 0; i < 3; ++i) rt->spawn(wait_an_hour(started.get(), ends.get()));
  rt->spawn(wait_on_a_channel(started.get(), ends.get(), queue.get()));
  ASSERT_TRUE(testing::eventually([&] { return *started == 4; }, 10s, 1ms));
  EXPECT_EQ(rt->live_tasks(), 4u);

  bool faulted = false;
  rt->set_fault_handler([&](std::exception_ptr) { faulted = true; });
  rt->shutdown();
  EXPECT_EQ(*ends, 4);
  EXPECT_EQ(rt->live_tasks(), 0u);
  EXPECT_FALSE(faulted);  // unwinding from shutdown is no fault

  // What the tasks referenced goes before the runtime, as in the program.
  started.reset();
  ends.reset();
  queue.reset();
  rt.reset();
}

asio::awaitable<void> spawn_chain(Runtime* rt, int depth, std::promise<void>* done) {
  if (depth == 0) {
    done->set_value();
    co_return;
  }
  rt->spawn(spawn_chain(rt, depth - 1, done));
  co_return;
}

// A task that starts another before its first wait, on a worker, neither runs it inside the
// call nor waits for it.
TEST(Runtime, ATaskMayStartAnotherBeforeItsFirstWait) {
  Runtime rt(2, 2);
  std::promise<void> done;
  rt.spawn(spawn_chain(&rt, 4, &done));
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(Runtime, ATaskStartedAfterShutdownNeverRuns) {
  Runtime rt(1, 1);
  rt.shutdown();
  std::atomic<int> started{0};
  std::atomic<int> ends{0};
  rt.spawn(wait_an_hour(&started, &ends));
  EXPECT_EQ(rt.live_tasks(), 0u);
  EXPECT_EQ(started, 0);
}

TEST(UnboundedQueue, DeliversEveryItemOnceFromManySenders) {
  Runtime rt(2, 1);
  UnboundedQueue<int> queue(rt.executor());
  constexpr int kSenders = 8;
  constexpr int kEach = 2000;
  std::vector<int> seen(kSenders * kEach, 0);
  std::promise<void> done;
  auto reader = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kSenders * kEach; ++i) seen[*co_await queue.receive()]++;
    done.set_value();
  };
  rt.spawn(invoke(&reader));
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) queue.send(s * kEach + i);
    });
  }
  for (auto& t : senders) t.join();
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  for (int n : seen) ASSERT_EQ(n, 1);
}

TEST(LatestValue, ReaderSeesOnlyTheNewestValue) {
  Runtime rt(1, 1);
  LatestValue<std::optional<std::string>> slot(rt.executor(), std::nullopt);
  EXPECT_EQ(slot.get().second, 0u);
  slot.set("a");
  slot.set("b");
  slot.set("c");
  std::pair<std::optional<std::string>, std::uint64_t> got;
  run_task(rt, [&]() -> asio::awaitable<void> { got = co_await slot.changed(0); });
  EXPECT_EQ(got.first, "c");
  EXPECT_EQ(got.second, 3u);

  // A reader waiting on the current version wakes at the next change.
  std::promise<std::string> next;
  auto reader = [&]() -> asio::awaitable<void> {
    auto v = co_await slot.changed(got.second);
    next.set_value(v.first.value_or("none"));
  };
  rt.spawn(invoke(&reader));
  // One worker runs tasks in the order they came: once a later task has run, the reader has
  // reached its wait.
  run_task(rt, []() -> asio::awaitable<void> { co_return; });
  slot.set(std::nullopt);
  auto f = next.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "none");
}

// A wait that is raced and loses is cancelled; the wake-up that comes after it must still wait
// for the next wait, or a value set just before that wait begins is never seen.
TEST(Signal, AWakeUpAfterACancelledWaitIsKeptForTheNextWait) {
  using asio::experimental::awaitable_operators::operator||;
  Runtime rt(1, 1);
  detail::Signal signal(rt.executor());
  auto pause = [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
    asio::steady_timer timer(rt.executor(), d);
    co_await timer.async_wait(asio::use_awaitable);
  };
  std::size_t first = 0;
  std::size_t second = 0;
  run_task(rt, [&]() -> asio::awaitable<void> {
    first = (co_await (signal.wait() || pause(1ms))).index();
    signal.notify();
    second = (co_await (signal.wait() || pause(5s))).index();
  });
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 0u);
}

TEST(UnboundedQueue, AClosedQueueHandsOutWhatItHeldThenNone) {
  Runtime rt(1, 1);
  UnboundedQueue<int> queue(rt.executor());
  queue.send(1);
  queue.send(2);
  queue.close();
  queue.send(3);  // dropped
  std::vector<std::optional<int>> got;
  std::promise<void> done;
  auto reader = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) got.push_back(co_await queue.receive());
    done.set_value();
  };
  rt.spawn(invoke(&reader));
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, std::nullopt}));
}

TEST(UnboundedQueue, ClosingWakesAWaitingReader) {
  Runtime rt(1, 1);
  UnboundedQueue<int> queue(rt.executor());
  std::promise<bool> ended;
  auto reader = [&]() -> asio::awaitable<void> {
    ended.set_value(!(co_await queue.receive()).has_value());
  };
  rt.spawn(invoke(&reader));
  queue.close();
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

}  // namespace
}  // namespace pavrin
