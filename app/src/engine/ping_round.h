#pragma once
// The latency round: the servers in batches, each batch on a probe core of its own with a
// SOCKS inbound per server, each server measured through its own port with HTTPS requests,
// the results added to the latency history.

#include <cstddef>

#include <asio/awaitable.hpp>

#include "state/app.h"

namespace pavrin {

inline constexpr std::size_t kServersProbedAtOnce = 4;
inline constexpr int kMeasuredRequests = 3;
// Servers on one probe core at most: its ports are held only while its batch runs.
inline constexpr std::size_t kProbeBatchServers = 250;
// Descriptors a batch leaves for everything else of the process (and the core of its own).
inline constexpr std::size_t kProbeSpareDescriptors = 64;
// Servers failing in a row, on a core that has answered before, that make it count as stuck.
inline constexpr std::size_t kProbeCoreFailureRun = 8;
// Probe cores started again in one round after one ended or got stuck.
inline constexpr int kProbeCoreRestarts = 3;

// One round over every server of the subscription, in its order, at most four at once, in
// batches that fit the descriptors left. Ends at once when a round is already running or no
// subscription is stored. Each probed server still listed gets its samples and a "ping"
// event; a probe core that ends or gets stuck is logged and started again for the servers not
// measured yet; a server that cannot be measured is said in the log. `pinging` is set while it
// runs and cleared on every way out. When the list changes meanwhile, one more round follows.
// A round dropped before its end (the runtime's shutdown) kills its probe core first.
asio::awaitable<void> ping_round(App app);

}  // namespace pavrin
