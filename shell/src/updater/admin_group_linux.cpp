#include "admin_group.h"

namespace pavrin::shell {

bool group_acts_as_system(gid_t group) {
  return group == 0;
}

}  // namespace pavrin::shell
