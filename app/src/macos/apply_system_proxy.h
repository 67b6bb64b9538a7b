#pragma once
// Enabling the system proxy as a job of the runtime's blocking pool, awaited by its caller.

#include <cstdint>

#include <asio/awaitable.hpp>

#include "macos/network.h"

namespace pavrin {

// `Runtime` offers run_blocking (main/runtime.h). The job refers to `root`, which the awaiting
// caller keeps alive until the job is done.
template <class Runtime>
[[nodiscard]] asio::awaitable<ProxyApplyResult> apply_system_proxy(Runtime& runtime,
                                                                   const SystemRoot& root,
                                                                   std::uint16_t port) {
  const SystemRoot* system = &root;
  return runtime.run_blocking([system, port] { return enable_system_proxy(*system, port); });
}

}  // namespace pavrin
