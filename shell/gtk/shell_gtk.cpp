// The shell's event loop on GTK: one GtkApplication (single instance over D-Bus), the web
// context with the interface-file scheme, events to pages, notifications, start at login.

#include <libnotify/notify.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "pavrin/shell/page_message.h"
#include "renderer_environment.h"
#include "shell_impl.h"
#include "termination_signals.h"

namespace pavrin::shell {
namespace fs = std::filesystem;

namespace {

void serve_file(WebKitURISchemeRequest* request, gpointer data) {
  const auto* impl = static_cast<const Shell::Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<Asset> asset;
  if (path != nullptr && impl->context.files != nullptr) {
    asset = load_asset(*impl->context.files, path);
  }
  if (!asset) {
    GInputStream* empty = g_memory_input_stream_new();
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(empty);
    return;
  }
  const auto size = static_cast<gint64>(asset->bytes.size());
  auto* owned = new std::string(std::move(asset->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  const std::string type(asset->content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  std::lock_guard lock(impl->windows_mutex);
  for (const auto& [label, core] : impl->windows) {
    if (core->view != nullptr) return core->view;
  }
  return nullptr;
}

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->context.config.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), impl);
}

void run_setup(Shell::Impl& impl) {
  if (impl.set_up) return;
  impl.set_up = true;
  if (!impl.setup) return;
  Status s = impl.setup(*impl.self);
  if (!s) {
    std::fprintf(stderr, "Failed to setup app: %s\n", s.error().c_str());
    impl.exit_status = 1;
    g_application_quit(G_APPLICATION(impl.app));
  }
}

int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (!g_application_command_line_get_is_remote(cmdline)) {
    run_setup(*impl);
    return 0;
  }
  // A second launch: its arguments reach the running instance, which decides what to show.
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(cmdline);
  if (impl->second_instance) impl->second_instance(*impl->self, args, cwd != nullptr ? cwd : "");
  return 0;
}

void on_shutdown(GApplication*, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (impl->exit_handler) impl->exit_handler(*impl->self);
}

fs::path executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

std::string event_script(std::string_view event, const std::string& payload_json) {
  return "window.__PAVRIN_EVENTS__&&window.__PAVRIN_EVENTS__.dispatch(" +
         Json(std::string(event)).dump(-1, ' ', false, Json::error_handler_t::replace) + "," +
         payload_json + ");";
}

}  // namespace

Result<Context> build_context(std::string_view config_json, const AssetTable& files) {
  auto config = parse_app_config(config_json);
  if (!config) return unexpected(config.error());
  return Context{std::move(*config), &files};
}

// ---- Impl ----

std::shared_ptr<WindowCore> Shell::Impl::find_window(std::string_view label) const {
  std::lock_guard lock(windows_mutex);
  const auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second;
}

void Shell::Impl::forget_window(const WindowCore* core) {
  std::lock_guard lock(windows_mutex);
  for (auto it = windows.begin(); it != windows.end(); ++it) {
    if (it->second.get() == core) {
      windows.erase(it);
      return;
    }
  }
}

void Shell::Impl::ensure_web_context() {
  if (web_context != nullptr) return;
  web_context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web_context, kScheme, serve_file, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(automation_started), this);
  }
}

void Shell::Impl::deliver_event(const std::string& event, const std::string& script) {
  std::vector<std::shared_ptr<WindowCore>> targets;
  {
    std::lock_guard lock(windows_mutex);
    for (const auto& [label, core] : windows) targets.push_back(core);
  }
  for (const auto& core : targets) {
    if (core->view == nullptr || core->listened.find(event) == core->listened.end()) continue;
    webkit_web_view_evaluate_javascript(core->view, script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

// ---- Shell ----

Shell::Shell(Context context, ShellOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->context = std::move(context);
  impl_->options = std::move(options);
  if (impl_->options.instance_id.empty()) {
    impl_->options.instance_id = impl_->context.config.identifier;
  }
  const fs::path entry = fs::path(g_get_user_config_dir()) / "autostart" /
                         (impl_->context.config.identifier + ".desktop");
  impl_->login_item = std::make_unique<gtk::StartAtLogin>(entry, impl_->context.config.product_name,
                                                          executable_path(),
                                                          std::vector<std::string>{"--minimized"});
}

Shell::~Shell() {
  {
    std::lock_guard lock(impl_->windows_mutex);
    impl_->windows.clear();
  }
  impl_->trays.clear();
  if (impl_->app != nullptr) g_object_unref(impl_->app);
}

void Shell::on_command(CommandHandler handler) {
  impl_->command_handler = std::move(handler);
}
void Shell::on_setup(std::function<Status(Shell&)> setup) {
  impl_->setup = std::move(setup);
}
void Shell::on_window_event(std::function<void(Window&, const WindowEvent&)> handler) {
  impl_->window_handler = std::move(handler);
}
void Shell::on_second_instance(
    std::function<void(Shell&, const std::vector<std::string>&, const std::string&)> handler) {
  impl_->second_instance = std::move(handler);
}
void Shell::on_exit(std::function<void(Shell&)> handler) {
  impl_->exit_handler = std::move(handler);
}
void Shell::on_termination(std::function<void(Shell&, int)> handler) {
  impl_->termination_handler = std::move(handler);
}

const AppConfig& Shell::config() const {
  return impl_->context.config;
}
const AssetTable& Shell::files() const {
  return *impl_->context.files;
}

int Shell::run(int argc, char** argv) {
  impl_->main.mark();
  g_set_prgname(impl_->context.config.identifier.c_str());
  g_set_application_name(impl_->context.config.product_name.c_str());
  if (!g_application_id_is_valid(impl_->options.instance_id.c_str())) {
    std::fprintf(stderr, "invalid instance id %s\n", impl_->options.instance_id.c_str());
    return 1;
  }
  gtk::choose_renderer_environment();
  impl_->app =
      gtk_application_new(impl_->options.instance_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(impl_->app, "command-line", G_CALLBACK(on_command_line), impl_.get());
  g_signal_connect(impl_->app, "shutdown", G_CALLBACK(on_shutdown), impl_.get());
  notify_init(impl_->context.config.product_name.c_str());

  int status = 0;
  {
    Impl* impl = impl_.get();
    gtk::TerminationSignals signals([impl](int signal) {
      if (impl->termination_handler) {
        impl->termination_handler(*impl->self, signal);
      } else {
        impl->exit_status = 0;
        g_application_quit(G_APPLICATION(impl->app));
      }
    });
    status = g_application_run(G_APPLICATION(impl_->app), argc, argv);
  }

  std::vector<std::shared_ptr<WindowCore>> left;
  {
    std::lock_guard lock(impl_->windows_mutex);
    for (const auto& [label, core] : impl_->windows) left.push_back(core);
  }
  for (const auto& core : left) core->destroy();
  impl_->trays.clear();
  notify_uninit();
  return status != 0 ? status : impl_->exit_status;
}

Result<Window> Shell::create_window(const WindowOptions& options) {
  if (!impl_->main.here()) return unexpected("windows are created on the main thread");
  if (impl_->app == nullptr) return unexpected("the event loop is not running");
  if (impl_->find_window(options.label)) {
    return unexpected("a window labelled `" + options.label + "` already exists");
  }
  auto core = std::make_shared<WindowCore>(*impl_, options.label);
  Status built = core->build(options);
  if (!built) return unexpected(built.error());
  {
    std::lock_guard lock(impl_->windows_mutex);
    impl_->windows.emplace(options.label, core);
  }
  return Window(core);
}

std::optional<Window> Shell::window(std::string_view label) const {
  auto core = impl_->find_window(label);
  if (!core) return std::nullopt;
  return Window(std::move(core));
}

void Shell::emit(std::string_view event, const Json& payload) {
  std::string name(event);
  std::string script =
      event_script(event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  Impl* impl = impl_.get();
  gtk::MainThread::post([impl, name = std::move(name), script = std::move(script)] {
    impl->deliver_event(name, script);
  });
}

void Shell::post(std::function<void()> fn) {
  gtk::MainThread::post(std::move(fn));
}

void Shell::exit(int status) {
  Impl* impl = impl_.get();
  gtk::MainThread::post([impl, status] {
    impl->exit_status = status;
    if (impl->app != nullptr) g_application_quit(G_APPLICATION(impl->app));
  });
}

void Shell::notify(std::string title, std::string body) {
  gtk::MainThread::post([title = std::move(title), body = std::move(body)] {
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    notify_notification_show(n, nullptr);  // a missing notification service is not an error here
    g_object_unref(n);
  });
}

Status Shell::set_start_at_login(bool on) {
  return on ? impl_->login_item->enable() : impl_->login_item->disable();
}

Result<bool> Shell::start_at_login() const {
  return impl_->login_item->enabled();
}

Status Shell::open_url(std::string_view url) {
  const std::string u(url);
  if (!impl_->context.config.permissions.url_allowed(u)) {
    return unexpected("opening `" + u + "` is not allowed");
  }
  auto error = impl_->main.run<std::string>([u] {
    GError* e = nullptr;
    GAppLaunchContext* launch = gtk::launch_context_without_renderer_choices();
    const gboolean opened = g_app_info_launch_default_for_uri(u.c_str(), launch, &e);
    g_object_unref(launch);
    if (opened) return std::string();
    std::string text = e != nullptr ? e->message : "could not open the URL";
    g_clear_error(&e);
    return text;
  });
  if (!error) return unexpected("the event loop did not answer");
  if (!error->empty()) return unexpected(*error);
  return {};
}

Status Shell::write_clipboard_text(std::string text) {
  auto done = impl_->main.run<bool>([text = std::move(text)] {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(),
                           static_cast<gint>(text.size()));
    return true;
  });
  if (!done) return unexpected("the event loop did not answer");
  return {};
}

std::string Shell::read_clipboard_text() {
  auto text = impl_->main.run<std::string>([] {
    gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    std::string out = t != nullptr ? t : "";
    g_free(t);
    return out;
  });
  return text ? *text : std::string();
}

}  // namespace pavrin::shell
