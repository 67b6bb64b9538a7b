#include "spawn_streams.h"

namespace pavrin::detail {

int spawn_only_standard_streams(posix_spawn_file_actions_t* actions, posix_spawnattr_t*) {
  return posix_spawn_file_actions_addclosefrom_np(actions, 3);
}

}  // namespace pavrin::detail
