#pragma once
// The toolkit's rendering choices that only its environment can make, and launches that leave
// them out.

#include <gio/gio.h>

namespace pavrin::shell::gtk {

// Sets the choices the user has not set; call before the toolkit opens its display and
// before any other thread reads the environment (the application's workers wait idle then).
void choose_renderer_environment();

// A launch context for programs the shell opens (a browser for a link): the choices made here
// are not passed on. Unref it after the launch.
GAppLaunchContext* launch_context_without_renderer_choices();

}  // namespace pavrin::shell::gtk
