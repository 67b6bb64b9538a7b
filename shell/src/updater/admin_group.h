#pragma once
// The groups whose members may act as the system anyway; one source file per platform.

#include <sys/types.h>

namespace pavrin::shell {

// Whether a folder that this group may write stays as safe as one only the system may write.
[[nodiscard]] bool group_acts_as_system(gid_t group);

}  // namespace pavrin::shell
