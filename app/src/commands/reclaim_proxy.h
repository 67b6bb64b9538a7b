#pragma once
// "reclaim_proxy": the system proxy made the application's again (mode "proxy"), or another
// program's proxy switched off (mode "tun").

#include <cstdint>

#include <asio/awaitable.hpp>

#include "pavrin/result.h"
#include "state/app.h"

namespace pavrin {

// The connection the command was asked for. Everything else (the mark, the port, the lease)
// is read in the system proxy owner's turn.
struct ReclaimStart {
  std::uint64_t generation = 0;
};

[[nodiscard]] ReclaimStart read_reclaim_start(AppState& state);

// The ReclaimResult {addr, code, kind, ok}, "proxy:" and a failure's text when the blocking
// job cannot complete or the user's backup cannot be saved (then nothing is written), or
// "not_connected": neither mode applies in the owner's turn, or the
// connection of `start.generation` (or the proxy set for it) was no longer the current one then
// or when its notice was to be stored (then nothing is written, or nothing stored and
// published).
asio::awaitable<Result<Json>> reclaim_proxy_from(App app, ReclaimStart start);

}  // namespace pavrin
