#include "spawn_streams.h"

namespace pavrin::detail {

int spawn_only_standard_streams(posix_spawn_file_actions_t* actions,
                                posix_spawnattr_t* attributes) {
  short flags = 0;
  if (int rc = posix_spawnattr_getflags(attributes, &flags); rc != 0) return rc;
  if (int rc = posix_spawnattr_setflags(attributes, flags | POSIX_SPAWN_CLOEXEC_DEFAULT); rc != 0) {
    return rc;
  }
  for (int fd = 0; fd <= 2; ++fd) {
    if (int rc = posix_spawn_file_actions_addinherit_np(actions, fd); rc != 0) return rc;
  }
  return 0;
}

}  // namespace pavrin::detail
