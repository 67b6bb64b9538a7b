#pragma once
// This process's open descriptors against its limit: what the start raises, and what a piece
// of work that opens many at once (the latency round's batches) may still count on.

#include <cstddef>

namespace pavrin {

// Raises the soft limit of open descriptors towards the hard one (a macOS application starts
// with 256), never past what the system lets one process open. Returns the soft limit now.
std::size_t raise_descriptor_limit();

// The soft limit less the descriptors open now; 0 when either cannot be read.
[[nodiscard]] std::size_t descriptors_left();

// The soft limit; 0 when it cannot be read.
[[nodiscard]] std::size_t descriptor_limit();

}  // namespace pavrin
