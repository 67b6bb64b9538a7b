#pragma once
// The latency round: one probe core with a SOCKS inbound per server, each server measured
// through its own port with HTTPS requests, the results added to the latency history.

#include <chrono>
#include <cstddef>

#include <asio/awaitable.hpp>

#include "state/app.h"

namespace pavrin {

inline constexpr int kProbeCoreReadyTries = 30;
inline constexpr std::chrono::milliseconds kProbeCoreReadyPause{100};
inline constexpr std::size_t kServersProbedAtOnce = 4;
inline constexpr std::chrono::milliseconds kLatencyRequestLimit{12'000};
inline constexpr int kMeasuredRequests = 3;

// One round over every server of the subscription, in its order, at most four at once.
// Ends at once when a round is already running or no subscription is stored. Each probed
// server still listed gets its samples and a "ping" event; `pinging` is set while it runs and
// cleared on every way out. When the list changes meanwhile, one more round follows.
asio::awaitable<void> ping_round(App app);

}  // namespace pavrin
