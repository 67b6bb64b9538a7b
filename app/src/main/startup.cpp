#include "main/startup.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "commands/commands.h"
#include "commands/get_logs.h"
#include "commands/startup_tasks.h"
#include "commands/timers.h"
#include "core/bundle_paths.h"
#include "core/core_process.h"
#include "core/descriptor_limit.h"
#include "core/self_path.h"
#include "discord/presence_task.h"
#include "engine/connection_stop.h"
#include "engine/failover_task.h"
#include "engine/system_proxy_owner.h"
#include "macos/device.h"
#include "macos/network.h"
#include "main/app_icon.h"
#include "main/data_dir.h"
#include "main/main_window.h"
#include "main/shell_desktop.h"
#include "pavrin/ui/interface.h"
#include "state/presence.h"
#include "state/publish.h"
#include "state/snapshot.h"
#include "store/subscription_file.h"
#include "update/interrupted_update.h"

namespace pavrin {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kContextStackBytes = std::size_t{8} << 20;

struct ContextJob {
  std::optional<Result<shell::Context>> result;
};

void* build_context_job(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->result.emplace(shell::build_context(ui::app_config_json(), ui::interface_files()));
  } catch (const std::exception& e) {
    job->result.emplace(unexpected(std::string(e.what())));
  }
  return nullptr;
}

// The shell's context, built on a thread of its own with an 8 MiB stack.
std::optional<Result<shell::Context>> build_context_on_own_thread() {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return std::nullopt;
  ContextJob job;
  pthread_t thread{};
  const bool started = ::pthread_attr_setstacksize(&attr, kContextStackBytes) == 0 &&
                       ::pthread_create(&thread, &attr, build_context_job, &job) == 0;
  ::pthread_attr_destroy(&attr);
  if (!started) return std::nullopt;
  ::pthread_join(thread, nullptr);
  return std::move(job.result);
}

// The bundle's resource folder holds the core in "xray"; an unbundled run uses the
// development tree's folder.
fs::path resolve_xray_dir(const std::optional<fs::path>& executable) {
  if (executable) {
    if (auto bundled = bundled_xray_dir(*executable)) return std::move(*bundled);
  }
  return fs::path(PAVRIN_DEV_XRAY_DIR);
}

std::shared_ptr<AppState> find_state(const shell::Shell& shell) {
  return shell.state<AppState>();
}

}  // namespace

bool has_argument(int argc, char** argv, int first, std::string_view wanted) {
  for (int i = first; i < argc; ++i) {
    if (argv[i] != nullptr && std::string_view(argv[i]) == wanted) return true;
  }
  return false;
}

void log_filter_notice(LogSinkPtr log) {
  log_owned_message(*log, "antivirus: " + std::string(kAntivirusText));
}

Status setup_app(shell::Shell& shell, Desktop& desktop, Runtime& runtime, bool start_minimized) {
  const shell::AppConfig& config = shell.config();
  auto data_dir = resolve_data_dir(config.identifier);
  if (!data_dir) return unexpected(data_dir.error());

  auto log = std::make_shared<LogSink>();
  log->set_path(*data_dir / "pavrin.log");

  const std::optional<fs::path> executable = own_executable_path();
  const std::string executable_text = executable ? path_text(*executable) : std::string();

  const SystemRoot root = SystemRoot::from_environment();
  DeviceInfo device = device_info(root);
  log_owned_message(*log,
                    "start " + config.version + " on " + device.os + " from " + executable_text);
  log_owned_message(*log, "windows: " + os_description(device));
  log_owned_message(*log, "system proxy at start: " + system_proxy_description(root));

  try {
    std::thread(log_filter_notice, log).detach();
  } catch (const std::system_error&) {
    return unexpected("failed to spawn thread");
  }

  std::error_code ec;
  fs::create_directories(*data_dir, ec);
  (void)::chmod(data_dir->c_str(), 0700);

  SettingsFile stored = read_settings_file(*data_dir);
  if (stored.notice) log_owned_message(*log, std::move(*stored.notice));
  Settings settings = std::move(stored.settings);
  const ProxyRecovery recovered = recover_system_proxy(root, settings, *data_dir, *log);
  // Another installation of the user's may hold the lock: the start never waits for that.
  shell::Recovery recovery = finish_interrupted_update(executable, *data_dir);
  for (std::string& line : recovery.ignored) log_owned_message(*log, std::move(line));
  const bool update_finished = recovery.done;
  if (!update_finished) {
    log_owned_message(*log,
                      "another installation holds the update lock: what an interrupted update "
                      "left is cleaned up later");
  }

  auto failover_tx = std::make_shared<FailureQueue>(runtime.executor());
  auto presence_tx = std::make_shared<PresenceChannel>(runtime.executor(), PresenceValue{});

  // The stored subscription is read after the window and the tray are up: the keychain may
  // take long to answer, or never.
  SubscriptionKeyItem key = default_subscription_key();

  InnerState inner;
  inner.settings = std::move(settings);
  adopt_recovered_backup(inner, recovered);
  inner.sub_loading = true;  // until load_stored_subscription has read the file
  auto state = std::make_shared<AppState>(
      AppStateParts{
          .data_dir = *data_dir,
          .device = std::move(device),
          .xray_dir = resolve_xray_dir(executable),
          .version = config.version,
          .log = log,
          .failover_tx = std::move(failover_tx),
          .presence_tx = std::move(presence_tx),
          .system_root = root,
          .subscription_key = std::move(key),
          .timings = Timings{},
          .helper = HelperClientConfig{},
      },
      std::move(inner));
  if (!shell.manage(state)) return unexpected("the application state is registered twice");
  App app(desktop, runtime, *state);

  runtime.spawn(discord_presence_task(DiscordClient{
      .presence = state->presence_tx,
      .log = log,
      .environment = DiscordEnvironment::from_process(),
      .pid = static_cast<std::uint32_t>(::getpid()),
      .client_id = std::string(kDiscordApplicationId),
      .timings = DiscordTimings{},
  }));
  runtime.spawn(failover_task(app, state->failover_tx));

  if (Status s = build_main_window(app); !s) return s;
  if (Status s = build_tray(app, std::string(app_icon_png())); !s) return s;
  if (!start_minimized) show_main_window(app);

  runtime.spawn(startup_helper_check(app));
  runtime.spawn(load_stored_subscription(app));
  runtime.spawn(update_check_timer(app));
  runtime.spawn(subscription_refresh_timer(app));
  if (!update_finished) runtime.spawn(interrupted_update_timer(app, executable));
  return {};
}

void on_app_exit(App app) {
  update_presence(*app.state().presence_tx, std::nullopt);
  end_at_exit(app);
}

void quit_on_signal(App app, int signal) {
  log_message(app.state(), "quit on signal " + std::to_string(signal));
  quit_app(app);
}

int end_after_loop(Runtime& runtime, AppState* state, int status) {
  std::optional<SerialTurns::Deadline> deadline;
  if (state != nullptr) deadline = state->exit_deadline();
  if (!runtime.shutdown(deadline)) {
    // What the abandoned step references must not be destroyed under it.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

int run_app(int argc, char** argv, const RunHooks& hooks) {
  // A macOS application starts with 256 descriptors; the latency round measures more servers
  // on one probe core when more are left.
  raise_descriptor_limit();
  const bool start_minimized = has_argument(argc, argv, 0, "--minimized");
  shell::ShellOptions options;
  options.automation = has_argument(argc, argv, 1, "--automation");

  auto context = build_context_on_own_thread();
  if (!context) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    return 101;
  }
  if (!*context) {
    std::fprintf(stderr, "error while building the application context: %s\n",
                 context->error().c_str());
    return 101;
  }

  // The runtime outlives the shell, whose state holds channels bound to the runtime's
  // executor; its workers are stopped as soon as the event loop has ended.
  Runtime runtime;
  shell::Shell shell(std::move(**context), options);
  ShellDesktop desktop(shell, hooks.on_emit);
  runtime.set_fault_handler([](std::exception_ptr ep) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "task failed\n");
    }
  });

  shell.on_command([&](shell::CommandCall& call) {
    if (hooks.on_command) hooks.on_command(call.name, desktop);
    auto state = find_state(shell);
    if (!state) return false;  // no command arrives before the window exists
    return dispatch_command(App(desktop, runtime, *state), call);
  });
  shell.on_setup([&desktop, &runtime, start_minimized](shell::Shell& s) {
    return setup_app(s, desktop, runtime, start_minimized);
  });
  shell.on_window_event([&](shell::Window& window, const shell::WindowEvent& event) {
    auto state = find_state(shell);
    if (!state) return;
    ShellWindow control(window);
    handle_window_event(App(desktop, runtime, *state), control, event);
  });
  shell.on_second_instance(
      [&](shell::Shell&, const std::vector<std::string>& args, const std::string& cwd) {
        auto state = find_state(shell);
        if (!state) return;
        on_second_instance(App(desktop, runtime, *state), args, cwd);
      });
  // A termination signal (kill, Ctrl-C, the session ending) quits as the tray's Quit does:
  // the connection ends and the user's proxy is given back.
  shell.on_termination([&](shell::Shell& s, int signal) {
    auto state = find_state(s);
    if (!state) {
      s.exit(0);
      return;
    }
    quit_on_signal(App(desktop, runtime, *state), signal);
  });
  shell.on_exit([&](shell::Shell&) {
    auto state = find_state(shell);
    if (!state) return;
    on_app_exit(App(desktop, runtime, *state));
  });

  const int status = shell.run(argc, argv);
  auto state = find_state(shell);
  return end_after_loop(runtime, state.get(), status);
}

}  // namespace pavrin
