#include "admin_group.h"

namespace pavrin::shell {

// "wheel", and "admin", which may write /Applications and whose members may use sudo.
bool group_acts_as_system(gid_t group) {
  return group == 0 || group == 80;
}

}  // namespace pavrin::shell
