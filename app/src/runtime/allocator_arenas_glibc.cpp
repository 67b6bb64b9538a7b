#include <malloc.h>

#include "runtime/allocator_arenas.h"

namespace pavrin {

// glibc gives every new thread an arena of its own (up to eight per core); with one, every
// thread allocates from the main arena, which stays paged in.
void share_allocator_arenas() {
  (void)::mallopt(M_ARENA_MAX, 1);
}

}  // namespace pavrin
