#pragma once
// Free loopback TCP ports. A port found free is only a hint: it is released before the core
// binds it, so another program may take it in between.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "pavrin/unique_fd.h"

namespace pavrin {

// A bounded run of attempts to bind a listener on "127.0.0.1:0".
class LoopbackPortSequence {
 public:
  explicit LoopbackPortSequence(std::size_t limit) : limit_(limit) {}

  // The next listener that binds (failed binds are skipped), or none once `limit` attempts
  // are used up.
  [[nodiscard]] std::optional<UniqueFd> bind_loopback_ephemeral();

 private:
  std::size_t count_ = 0;
  std::size_t limit_;
};

// Up to `count` distinct free ports, all held open at once while they are taken.
[[nodiscard]] std::vector<std::uint16_t> reserve_free_ports(std::size_t count);
// The same from below the systems' ephemeral ranges (from 32768 on Linux, 49152 on macOS),
// starting at a random point and wrapping, then from the ephemeral range for the rest: a
// program that asks for any free port is not handed one of these while a core that will
// bind many ports starts.
[[nodiscard]] std::vector<std::uint16_t> reserve_quiet_ports(std::size_t count);
// For each of `wanted`: that port if it is free now, else (or for 0) a free one; 0 where none
// binds. All are held open together while they are chosen, so no two are the same and no free
// pick repeats a wanted port that another listener of the same core is about to take.
[[nodiscard]] std::vector<std::uint16_t> choose_loopback_ports(
    const std::vector<std::uint16_t>& wanted);
// One free port, or 0.
[[nodiscard]] std::uint16_t free_port();
// Whether a listener can be bound on 127.0.0.1 at `port` now; never for port 0.
[[nodiscard]] bool port_is_free(std::uint16_t port);

}  // namespace pavrin
