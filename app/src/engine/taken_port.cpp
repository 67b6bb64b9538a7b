#include "engine/taken_port.h"

#include <chrono>
#include <system_error>

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/sleep.h"

namespace pavrin {
namespace {

// The core's pipes end with it; their last lines are read soon after.
constexpr int kOutputEndChecks = 100;
constexpr std::chrono::milliseconds kOutputEndPause{20};

}  // namespace

asio::awaitable<bool> ended_on_taken_port(const CoreProcess& core) {
  for (int i = 0; i < kOutputEndChecks; ++i) {
    if (auto said = core.said_port_taken()) co_return *said;
    co_await sleep_for(kOutputEndPause);
  }
  co_return core.said_port_taken().value_or(false);
}

asio::awaitable<bool> accepts_connection(std::uint16_t port) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  std::error_code ec;
  co_await socket.async_connect({asio::ip::address_v4::loopback(), port},
                                asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

}  // namespace pavrin
