// How long a shown window stays blank: the shell demo starts hidden (as with --minimized) on
// its start page, then a second launch shows it and another hides it again (as "Open Pavrin"
// after a close to the tray). After each show the display is read back as fast as it can be,
// and the time from the first frame with the window on screen to the first one with the page
// drawn in it is printed, with the number of blank frames seen. With --check it fails when any
// frame on screen was blank; with --interface it shows the application's interface instead.
// --show-limit-ms is handed to the demo: how long a window waits off the screen for its page
// (slow trees under load need longer than the program's own figure).
// Windows are kept in buffers of their own while it runs, as a compositing window system keeps
// them: a plain X server shows a window moved onto the screen in its background colour until
// the program answers the exposure, a blank frame no program can avoid, which a loaded machine
// made long enough to see. Each frame is read from the window's own buffer, so that another
// program's window over it (tests share the display) is never taken for its page.
// Run inside scripts/test-session:
//   show_bench DEMO [ROUNDS] [--check | --interface] [--show-limit-ms MS]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Windows come and go between two requests about them (a hide, the program's own short-lived
// windows): a request about one that is gone fails, and Xlib's default handler would end this
// program, leaving the demo behind. The request's answer says so instead.
int ignore_x_error(Display*, XErrorEvent*) {
  return 0;
}

// Starts `args`; with `out`, its standard output comes through a pipe read from *out.
pid_t spawn(const std::vector<std::string>& args, FILE** out = nullptr) {
  int fds[2] = {-1, -1};
  if (out != nullptr && pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // Never outlives this program, however it ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (out != nullptr) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (out != nullptr) {
    close(fds[1]);
    *out = fdopen(fds[0], "r");
  }
  return pid;
}

// Waits for a line of the program's output; false when it ends first.
bool wait_for_line(FILE* out, const char* line) {
  char buf[256];
  while (out != nullptr && std::fgets(buf, sizeof buf, out) != nullptr) {
    if (std::string(buf) == std::string(line) + "\n") return true;
  }
  return false;
}

void run(const std::vector<std::string>& args) {
  const pid_t pid = spawn(args);
  int status = 0;
  waitpid(pid, &status, 0);
}

std::optional<long> window_pid(Display* d, Window w) {
  static const Atom net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  Atom type = 0;
  int format = 0;
  unsigned long n = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::optional<long> out;
  if (XGetWindowProperty(d, w, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after,
                         &data) == Success &&
      data != nullptr && n == 1) {
    out = *reinterpret_cast<long*>(data);
  }
  if (data != nullptr) XFree(data);
  return out;
}

// The top-level window of `pid` that is mapped (it has other, unmapped ones), if any.
std::optional<Window> find_window(Display* d, pid_t pid) {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return std::nullopt;
  std::optional<Window> out;
  for (unsigned i = 0; i < n && !out; ++i) {
    XWindowAttributes a{};
    if (window_pid(d, children[i]) == pid && XGetWindowAttributes(d, children[i], &a) &&
        a.map_state == IsViewable && a.width > 100) {
      out = children[i];
    }
  }
  if (children != nullptr) XFree(children);
  return out;
}

struct Frame {
  bool on_screen = false;
  bool painted = false;
};

// One read of the window when it is on the screen. Painted: some of its pixels (every fourth one
// of every fourth row and column is read) differ from the window's background colour; the page
// without a state draws little more than its title bar.
Frame grab(Display* d, Window w, unsigned long background) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return {};
  int x = 0;
  int y = 0;
  Window child = 0;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  const int sw = DisplayWidth(d, DefaultScreen(d));
  const int sh = DisplayHeight(d, DefaultScreen(d));
  if (std::min(x + a.width, sw) - std::max(x, 0) < 16 ||
      std::min(y + a.height, sh) - std::max(y, 0) < 16) {
    return {};
  }
  XImage* img = XGetImage(d, w, 0, 0, static_cast<unsigned>(a.width),
                          static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
  if (img == nullptr) return {};  // unmapped meanwhile
  long differ = 0;
  for (int j = 0; j < img->height; j += 4) {
    for (int i = 0; i < img->width; i += 4) {
      if ((XGetPixel(img, i, j) & 0xffffff) != background) ++differ;
    }
  }
  XDestroyImage(img);
  return {true, differ > 16};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: show_bench DEMO [ROUNDS] [--check | --interface]\n");
    return 2;
  }
  const std::string demo = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 6;
  bool check = false;
  bool interface = false;
  std::string show_limit_ms;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--check") check = true;
    if (arg == "--interface") interface = true;
    if (arg == "--show-limit-ms" && i + 1 < argc) show_limit_ms = argv[++i];
  }
  // The wait for a painted frame: the demo's own limit, then as long again and ten seconds.
  const auto paint_wait =
      std::chrono::seconds(10) + 2 * std::chrono::milliseconds(std::atol(
                                         show_limit_ms.empty() ? "2000" : show_limit_ms.c_str()));
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "no display: run inside scripts/test-session\n");
    return 1;
  }
  XSetErrorHandler(ignore_x_error);
  int event_base = 0;
  int error_base = 0;
  if (!XCompositeQueryExtension(d, &event_base, &error_base)) {
    std::fprintf(stderr, "the display cannot keep windows in buffers (no Composite)\n");
    return 1;
  }
  // Before the demo maps a window: for as long as this connection lives.
  XCompositeRedirectSubwindows(d, DefaultRootWindow(d), CompositeRedirectAutomatic);
  XSync(d, False);
  const unsigned long background = 0x0a0b11;  // the demo window's background (10, 11, 17)
  const std::string instance = "net.pavrin.bench.show" + std::to_string(getpid());
  // Started hidden, as with --minimized: its page loads, but draws nothing. The interface
  // itself (--interface) says nothing when loaded: it gets the time a start takes.
  FILE* out = nullptr;
  std::vector<std::string> args{demo, "--minimized", "--instance-id", instance};
  if (!interface) args.emplace_back("--test-page");
  if (!show_limit_ms.empty()) {
    args.emplace_back("--show-limit-ms");
    args.push_back(show_limit_ms);
  }
  const pid_t app = spawn(args, &out);
  if (interface) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
  } else if (!wait_for_line(out, "page loaded")) {
    std::printf("the demo ended before its page was loaded\n");
    return 1;
  }
  const auto hide = [&](int round) {
    run({demo, "--instance-id", instance, "--hide"});
    const auto hidden_at = Clock::now();
    while (find_window(d, app)) {
      if (Clock::now() - hidden_at > std::chrono::seconds(10)) {
        std::printf("round %d: the window is still shown 10 s after the hide\n", round);
        return false;
      }
    }
    return true;
  };
  int failures = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto shown_at = Clock::now();
    run({demo, "--instance-id", instance});
    std::optional<Clock::time_point> on_screen;
    int blank = 0;
    bool painted = false;
    while (Clock::now() - shown_at < paint_wait) {
      const auto w = find_window(d, app);
      if (!w) continue;
      const Frame f = grab(d, *w, background);
      if (!f.on_screen) continue;
      if (!on_screen) on_screen = Clock::now();
      if (f.painted) {
        painted = true;
        break;
      }
      ++blank;
    }
    const auto ms = [](auto a, auto b) {
      return std::chrono::duration<double, std::milli>(b - a).count();
    };
    if (!painted) {
      std::printf("round %d (%s): no painted frame within %.0f s (%s)\n", r + 1,
                  r == 0 ? "--minimized" : "after a hide",
                  std::chrono::duration<double>(paint_wait).count(),
                  on_screen ? "blank frames only" : "never on screen");
      ++failures;
    } else {
      if (check && blank > 0) ++failures;
      std::printf(
          "round %d (%s): on screen %.0f ms after the launch, blank for %.1f ms (%d "
          "blank frames)\n",
          r + 1, r == 0 ? "--minimized" : "after a hide", ms(shown_at, *on_screen),
          ms(*on_screen, Clock::now()), blank);
    }
    std::fflush(stdout);
    if (!hide(r + 1)) ++failures;
    if (!check) std::this_thread::sleep_for(std::chrono::seconds(1));  // a while in the tray
  }
  kill(app, SIGTERM);
  int status = 0;
  waitpid(app, &status, 0);
  if (out != nullptr) std::fclose(out);
  XCloseDisplay(d);
  return failures == 0 ? 0 : 1;
}
