#pragma once
// SipHash-1-3 with a 128-bit result: the hash of the interface file table.

#include <cstdint>
#include <string_view>

namespace pavrin::shell {

struct SipHash128 {
  std::uint64_t low = 0;   // first eight output bytes, little-endian
  std::uint64_t high = 0;  // last eight output bytes, little-endian
};

// `k0` and `k1` are the two little-endian halves of the 128-bit key.
[[nodiscard]] SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1,
                                       std::string_view bytes) noexcept;

}  // namespace pavrin::shell
