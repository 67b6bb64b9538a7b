#pragma once
// Spawned children get standard input, output and error and no other descriptor. How to say
// that to posix_spawn differs per system; one file per system implements it.

#include <spawn.h>

namespace pavrin::detail {

// Call after the flags of `attributes` are set: it may add one.
[[nodiscard]] int spawn_only_standard_streams(posix_spawn_file_actions_t* actions,
                                              posix_spawnattr_t* attributes);

}  // namespace pavrin::detail
