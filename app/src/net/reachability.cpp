#include "net/reachability.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/outside_services.h"
#include "runtime/sleep.h"

namespace pavrin {
namespace {

using asio::experimental::awaitable_operators::operator||;
using Clock = std::chrono::steady_clock;
using Endpoints = std::vector<asio::ip::tcp::endpoint>;

// getaddrinfo, blocking; TCP addresses in the resolver's order.
Endpoints resolve(const HostPort& target) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(target.port);
  if (::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found) != 0) return {};
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  Endpoints out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    asio::ip::tcp::endpoint ep;
    if (a->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    ep.resize(a->ai_addrlen);
    out.push_back(ep);
  }
  return out;
}

// A lookup's answer, handed over from the blocking pool.
struct Lookup {
  std::mutex mutex;
  std::optional<Endpoints> endpoints;

  bool take(Endpoints& out) {
    std::lock_guard lock(mutex);
    if (!endpoints) return false;
    out = std::move(*endpoints);
    return true;
  }
};

// How often an attempt looks for its lookup's answer.
constexpr std::chrono::milliseconds kLookupPoll{10};

}  // namespace

asio::awaitable<bool> tcp_reachable(Runtime& runtime, std::string target,
                                    std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  const auto parsed = split_host_port(target);
  if (!parsed) co_return false;
  const auto executor = co_await asio::this_coro::executor;
  // The lookup cannot be stopped once started, so the attempt does not await it: it looks
  // for the answer until the deadline and counts an unfinished lookup as failed.
  auto lookup = std::make_shared<Lookup>();
  auto job = [host_port = *parsed, lookup] {
    Endpoints found = resolve(host_port);
    std::lock_guard lock(lookup->mutex);
    lookup->endpoints = std::move(found);
  };
  asio::co_spawn(executor, runtime.run_blocking(std::move(job)), asio::detached);
  Endpoints endpoints;
  while (!lookup->take(endpoints)) {
    if (Clock::now() >= deadline) co_return false;
    co_await sleep_for(std::min<std::chrono::milliseconds>(
        kLookupPoll, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now())));
  }
  if (endpoints.empty() || Clock::now() >= deadline) co_return false;

  asio::ip::tcp::socket socket(executor);
  asio::steady_timer timer(executor, deadline);
  constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
  auto outcome =
      co_await (asio::async_connect(socket, endpoints, kAsTuple) || timer.async_wait(kAsTuple));
  if (outcome.index() != 0) co_return false;  // the time limit came first
  const auto& [ec, endpoint] = std::get<0>(outcome);
  (void)endpoint;
  co_return !ec;
}

asio::awaitable<bool> any_reachable(Runtime& runtime, std::span<const std::string> targets,
                                    std::chrono::milliseconds limit) {
  for (const std::string& target : targets) {
    if (co_await tcp_reachable(runtime, target, limit)) co_return true;
  }
  co_return false;
}

}  // namespace pavrin
