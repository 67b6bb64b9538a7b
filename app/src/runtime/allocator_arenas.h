#pragma once
// How the runtime's threads share the memory allocator.

namespace pavrin {

// Called before the runtime starts its threads. A blocking job lands on whichever pool thread
// is free, so a thread of its own memory arena would start each job on cold memory and page
// it in again; the threads share warm memory instead. Process-wide; idempotent.
void share_allocator_arenas();

}  // namespace pavrin
