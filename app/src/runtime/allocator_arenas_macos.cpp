#include "runtime/allocator_arenas.h"

namespace pavrin {

// The system allocator keeps its caches per processor, not per thread: nothing to share.
void share_allocator_arenas() {}

}  // namespace pavrin
