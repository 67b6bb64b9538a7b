#include "x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

namespace pavrin::testing {

namespace {

// The window's _NET_WM_PID, or -1.
long window_pid(Display* display, Window w) {
  const Atom property = XInternAtom(display, "_NET_WM_PID", True);
  if (property == 0) return -1;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(display, w, property, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr) {
    if (format == 32 && count == 1) pid = *reinterpret_cast<long*>(data);
    XFree(data);
  }
  return pid;
}

// A window may go away between listing and reading it; Xlib's default handler would end the
// test on that BadWindow, so errors during the walk only make the read fail.
int ignore_x_error(Display*, XErrorEvent*) {
  return 0;
}

class ScopedXErrorHandler {
 public:
  ScopedXErrorHandler() : previous_(XSetErrorHandler(ignore_x_error)) {}
  ~ScopedXErrorHandler() { XSetErrorHandler(previous_); }
  ScopedXErrorHandler(const ScopedXErrorHandler&) = delete;
  ScopedXErrorHandler& operator=(const ScopedXErrorHandler&) = delete;

 private:
  XErrorHandler previous_;
};

}  // namespace

bool window_viewable(pid_t pid, const char* title) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const ScopedXErrorHandler quiet_errors;
  bool found = false;
  Window root = DefaultRootWindow(display);
  Window parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &n) != 0) {
    for (unsigned int i = 0; i < n && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
        XWindowAttributes attrs;
        if (std::string(name) == title && window_pid(display, children[i]) == pid &&
            XGetWindowAttributes(display, children[i], &attrs) && attrs.map_state == IsViewable) {
          found = true;
        }
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
  }
  XSync(display, False);  // errors still queued reach the quiet handler, not the default one
  XCloseDisplay(display);
  return found;
}

}  // namespace pavrin::testing
