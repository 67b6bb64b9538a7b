// Opens the window "main" on an interface file table, with a few commands to try the bridge:
//   echo {..}            answers its arguments
//   fail {message}       rejects with the message
//   emit {event,payload} emits the event from another thread, then answers null; a "state"
//                        payload is kept as the demo's snapshot
//   get_state            answers the kept snapshot
//   set_settings {patch} applies the patch to the kept snapshot's settings, the app_routes
//                        value through the real validator, and answers the snapshot
//   later {ms, value}    answers from another thread after a pause
//   ping_round {ids, every_ms} | {stop: true}
//                        a latency round: from a thread of its own, a "ping" every every_ms
//                        naming each of ids in turn, until stopped; answers once it runs
//   hide                 hides the window "main"
//   page_loaded          the start page's scripts run (printed as "page loaded")
//   page_ready           the start page has drawn its first frame (printed as "page ready")
//   quit                 ends the program
//
// pavrin-shell-demo [--test-page] [--instance-id ID] [--minimized] [--bench-startup]
//                   [--automation] [--hide] [--show-limit-ms MS]
// --test-page shows the shell's own start page instead of the interface; --bench-startup
// prints the time from start to the first drawn page and exits. A second launch shows the
// first one's window, or hides it when given --hide. --show-limit-ms: how long a shown window
// waits off the screen for its page to draw.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stop_token>
#include <string>
#include <thread>

#include "pavrin/app_routes.h"
#include "pavrin/shell/shell.h"
#include "pavrin/ui/interface.h"

namespace pavrin::shell {
const AssetTable& test_page_files();
}

namespace {

using pavrin::shell::Json;
using Clock = std::chrono::steady_clock;

// 32 x 32 PNG: a blue disc.
const char kIcon[] =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x20\x00\x00\x00"
    "\x20"
    "\x08\x06\x00\x00\x00\x73\x7a\x7a\xf4\x00\x00\x00\x66\x49\x44\x41\x54\x78\xda\xed\xd7\x41\x0e"
    "\x00"
    "\x10\x0c\x44\xd1\x9e\xcb\xd5\x1c\xbe\x0e\x20\x1a\x54\x75\xc4\x48\xac\xff\x5b\xd1\x8a\xbc\x76"
    "\x4a"
    "\x55\xb5\x6e\x4a\x34\x14\xb3\x1b\x77\x23\xbc\x61\x17\xe4\x74\x7c\x09\x11\x15\x9f\x46\xa4\x02"
    "\xa2"
    "\xe3\x26\xe2\x56\x7c\x88\xf8\x1b\x70\x3b\xde\x21\x08\x20\x80\x80\x74\x00\x5f\x42\x08\x40\xfa"
    "\x77"
    "\xcc\x89\x08\x66\x28\x85\x18\xcb\x21\x16\x13\x98\xd5\x0c\x62\x39\x8d\x3c\x0d\x98\x41\x8d\x0e"
    "\x3e"
    "\x2c\xe8\xf8\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";

// The settings part of the native side, enough for the page's settings to round-trip.
void set_settings(Json& snapshot, pavrin::shell::CommandCall& call) {
  const Json& a = call.args;
  if (!snapshot.is_object() || !snapshot.contains("settings")) {
    call.reply.reject("no state yet");
    return;
  }
  if (!a.is_object() || !a.contains("patch") || !a["patch"].is_object()) {
    call.reply.reject("set_settings needs a patch object");
    return;
  }
  Json settings = snapshot["settings"];
  for (const auto& [key, value] : a["patch"].items()) {
    if (key == "app_routes") {
      auto routes = pavrin::sanitize_app_routes(value);
      if (!routes) {
        call.reply.reject(routes.error());
        return;
      }
      settings[key] = *routes;
    } else {
      settings[key] = value;
    }
  }
  snapshot["settings"] = std::move(settings);
  call.reply.resolve(snapshot);
}

// A running round stops and is joined before another starts, and before the shell ends.
void ping_round(pavrin::shell::Shell& shell, pavrin::shell::CommandCall& call,
                std::jthread& round) {
  const Json& a = call.args;
  round = std::jthread();
  if (a.is_object() && a.value("stop", false)) {
    call.reply.resolve(nullptr);
    return;
  }
  if (!a.is_object() || !a.contains("ids") || !a["ids"].is_array() || a["ids"].empty() ||
      !a.contains("every_ms") || !a["every_ms"].is_number_integer() || a["every_ms"] < 1) {
    call.reply.reject("ping_round needs ids and every_ms");
    return;
  }
  round = std::jthread(
      [&shell, ids = a["ids"],
       every = std::chrono::milliseconds(a["every_ms"].get<int>())](std::stop_token stop) {
        // Each event names the fastest server so far, as the engine's does, so the page's
        // Fastest follows the same figures as its list.
        std::map<std::string, std::size_t> figures;
        auto next = Clock::now();
        for (std::size_t n = 0; !stop.stop_requested(); ++n) {
          const Json& id = ids[n % ids.size()];
          const std::size_t ms = 20 + (n * 53) % 500;
          figures[id.is_string() ? id.get<std::string>() : id.dump()] = ms;
          const auto best = std::min_element(figures.begin(), figures.end(),
                                             [](auto& l, auto& r) { return l.second < r.second; });
          shell.emit("ping", Json{{"id", id}, {"ms", ms}, {"best", best->first}});
          next += every;
          std::this_thread::sleep_until(next);
        }
      });
  call.reply.resolve(nullptr);
}

bool handle(pavrin::shell::Shell& shell, pavrin::shell::CommandCall& call, Json& snapshot,
            std::jthread& round, bool bench, Clock::time_point started) {
  const Json& a = call.args;
  if (call.name == "get_state") {
    if (snapshot.is_null()) {
      call.reply.reject("no state yet");
    } else {
      call.reply.resolve(snapshot);
    }
  } else if (call.name == "set_settings") {
    set_settings(snapshot, call);
  } else if (call.name == "echo") {
    call.reply.resolve(a);
  } else if (call.name == "fail") {
    call.reply.reject(a.is_object() && a.contains("message") && a["message"].is_string()
                          ? a["message"].get<std::string>()
                          : std::string("failed on purpose"));
  } else if (call.name == "emit") {
    if (!a.is_object() || !a.contains("event") || !a["event"].is_string()) {
      call.reply.reject("emit needs an event name");
      return true;
    }
    if (a["event"] == "state") snapshot = a.value("payload", Json());
    std::thread([&shell, event = a["event"].get<std::string>(),
                 payload = a.value("payload", Json()), reply = call.reply] {
      shell.emit(event, payload);
      reply.resolve(nullptr);
    }).detach();
  } else if (call.name == "later") {
    const int ms =
        a.is_object() && a.contains("ms") && a["ms"].is_number_integer() ? a["ms"].get<int>() : 0;
    std::thread([ms, value = a.is_object() ? a.value("value", Json()) : Json(),
                 reply = call.reply] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      reply.resolve(value);
    }).detach();
  } else if (call.name == "ping_round") {
    ping_round(shell, call, round);
  } else if (call.name == "hide") {
    auto w = shell.window("main");
    if (w) (void)w->hide();
    call.reply.resolve(nullptr);
  } else if (call.name == "page_loaded") {
    call.reply.resolve(nullptr);
    std::printf("page loaded\n");
    std::fflush(stdout);
  } else if (call.name == "page_ready") {
    call.reply.resolve(nullptr);
    std::printf("page ready\n");
    std::fflush(stdout);
    if (bench) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
      std::printf("startup to first drawn page: %.1f ms\n", us.count() / 1000.0);
      std::fflush(stdout);
      shell.exit(0);
    }
  } else if (call.name == "quit") {
    call.reply.resolve(nullptr);
    shell.exit(0);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = Clock::now();
  bool test_page = false;
  bool minimized = false;
  bool bench = false;
  std::chrono::milliseconds show_limit = pavrin::shell::WindowOptions{}.show_limit;
  pavrin::shell::ShellOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--test-page") test_page = true;
    if (arg == "--minimized") minimized = true;
    if (arg == "--bench-startup") bench = true;
    if (arg == "--automation") options.automation = true;
    if (arg == "--instance-id" && i + 1 < argc) options.instance_id = argv[++i];
    if (arg == "--show-limit-ms" && i + 1 < argc) {
      show_limit = std::chrono::milliseconds(std::atol(argv[++i]));
    }
  }

  const pavrin::shell::AssetTable& files =
      test_page ? pavrin::shell::test_page_files() : pavrin::ui::interface_files();
  auto context = pavrin::shell::build_context(pavrin::ui::app_config_json(), files);
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return 101;
  }
  pavrin::shell::Shell shell(std::move(*context), options);

  Json snapshot;       // the last "state" played, touched on the main thread only
  std::jthread round;  // the latency round, if one runs; ends before the shell
  shell.on_command([&](pavrin::shell::CommandCall& call) {
    return handle(shell, call, snapshot, round, bench, started);
  });
  shell.on_second_instance(
      [](pavrin::shell::Shell& s, const std::vector<std::string>& args, const std::string&) {
        if (auto w = s.window("main")) {
          if (std::find(args.begin(), args.end(), "--hide") != args.end()) {
            (void)w->hide();
            return;
          }
          (void)w->unminimize();
          (void)w->show();
          (void)w->set_focus();
        }
      });
  shell.on_setup([minimized, show_limit](pavrin::shell::Shell& s) -> pavrin::Status {
    pavrin::shell::WindowOptions o;
    o.label = "main";
    o.page = "index.html";
    o.title = s.config().product_name;
    o.width = 1120;
    o.height = 720;
    o.min_width = 420;
    o.min_height = 600;
    o.background = {10, 11, 17, 255};
    o.decorations = false;
    o.visible = !minimized;
    o.show_limit = show_limit;
    auto w = s.create_window(o);
    if (!w) return pavrin::unexpected(w.error());

    pavrin::shell::TrayOptions t;
    t.id = "main";
    t.icon_png.assign(kIcon, sizeof kIcon - 1);
    t.tooltip = s.config().product_name;
    t.menu = {{"show", "Open " + s.config().product_name}, {"", ""}, {"quit", "Quit"}};
    t.on_menu = [&s](const std::string& id) {
      if (id == "show") {
        if (auto main = s.window("main")) (void)main->show();
      } else if (id == "quit") {
        s.exit(0);
      }
    };
    auto tray = s.create_tray(std::move(t));
    if (!tray) return pavrin::unexpected(tray.error());
    return {};
  });
  return shell.run(argc, argv);
}
