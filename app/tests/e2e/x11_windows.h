#pragma once
// The test's view of the display's windows (kept apart: the X11 headers' macros clash with
// other headers).

#include <sys/types.h>

namespace pavrin::testing {

// Whether process `pid` has a top-level window titled `title` mapped on the display (other
// tests may show windows of the same title at the same time).
bool window_viewable(pid_t pid, const char* title);

}  // namespace pavrin::testing
