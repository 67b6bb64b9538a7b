#pragma once
// The toolkit's rendering choices that only its environment can make, and launches that leave
// them out.

#include <gio/gio.h>
#include <webkit2/webkit2.h>

namespace pavrin::shell::gtk {

// Sets the choices the user has not set; call before the toolkit opens its display and
// before any other thread reads the environment (the application's workers wait idle then).
void choose_renderer_environment();

// View transitions take the web process into accelerated compositing; without GL in this
// process or without the DMA-BUF renderer WebKitGTK (2.50) has no buffer transport for that
// and the first transition crashes this process (SIGSEGV on a null backing store). Where the
// environment rules either out, the web feature is turned off: the page then switches at once.
void keep_view_transitions_safe(WebKitSettings* settings);

// A launch context for programs the shell opens (a browser for a link): the choices made here
// are not passed on. Unref it after the launch.
GAppLaunchContext* launch_context_without_renderer_choices();

}  // namespace pavrin::shell::gtk
