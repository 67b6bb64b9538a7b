#include "runtime/serial_turns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "pavrin/testing/eventually.h"
#include "pavrin/testing/time_scale.h"

namespace pavrin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using Turn = std::optional<SerialTurns::Turn>;

SerialTurns::Deadline in(std::chrono::milliseconds ms) {
  return SerialTurns::Deadline::clock::now() + ms;
}

// A caller that gives up at its deadline gets no turn and holds up nobody: the callers after it
// move up in order once the turn ahead of them is given back, and with nobody left the turns
// are idle again.
TEST(SerialTurns, ACallerThatGivesUpIsSkippedInOrder) {
  SerialTurns turns;
  Turn holder = turns.wait();
  ASSERT_TRUE(holder.has_value());

  EXPECT_FALSE(turns.wait(in(20ms)).has_value()) << "a turn past the deadline";
  EXPECT_EQ(turns.busy(), 1u) << "the caller that gave up still counted";

  std::vector<int> order;
  std::mutex order_mutex;
  auto caller = [&](int id) {
    return std::async(std::launch::async, [&, id] {
      Turn mine = turns.wait();
      std::lock_guard lock(order_mutex);
      order.push_back(id);
    });
  };
  auto first = caller(1);
  ASSERT_TRUE(eventually([&] { return turns.busy() == 2; }, 5s, 1ms)) << "the first caller waits";
  // A second one gives up between two that wait.
  EXPECT_FALSE(turns.wait(in(20ms)).has_value());
  auto second = caller(2);
  ASSERT_TRUE(eventually([&] { return turns.busy() == 3; }, 5s, 1ms)) << "the second caller waits";

  holder.reset();
  ASSERT_EQ(first.wait_for(testing::scaled(10s)), std::future_status::ready)
      << "the first caller's turn";
  ASSERT_EQ(second.wait_for(testing::scaled(10s)), std::future_status::ready)
      << "the second caller's turn";
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(turns.idle());
  // A late caller is served at once, even with its deadline already past.
  EXPECT_TRUE(turns.wait(in(-1ms)).has_value()) << "a free turn refused past the deadline";
}

// The last caller gives up while the turn is held: once given back nobody is waiting, and the
// next caller is served at once.
TEST(SerialTurns, GivingUpLastLeavesTheTurnsFree) {
  SerialTurns turns;
  Turn holder = turns.wait();
  EXPECT_FALSE(turns.wait(in(10ms)).has_value());
  EXPECT_FALSE(turns.wait(in(10ms)).has_value());
  holder.reset();
  EXPECT_TRUE(turns.idle());
  auto next = std::async(std::launch::async, [&] { return turns.wait().has_value(); });
  ASSERT_EQ(next.wait_for(testing::scaled(10s)), std::future_status::ready)
      << "the next caller's turn";
  EXPECT_TRUE(next.get());
}

}  // namespace
}  // namespace pavrin
