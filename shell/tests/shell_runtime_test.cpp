// The shell's event loop with a hidden window: notifications reach the session's
// notification service, the tray builds, window queries answer from other threads, and
// per-type state is found again. Runs on a display with a D-Bus session bus of its own.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "pavrin/shell/shell.h"
#include "pavrin/ui/interface.h"

namespace pavrin::shell {
const AssetTable& test_page_files();
}

namespace {

using namespace pavrin::shell;

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  </interface>
</node>)";

// A notification service on its own thread and main context, so that the shell's blocking
// call on the main thread can be answered.
class FakeNotificationService {
 public:
  FakeNotificationService() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    ready_cv_.wait(lock, [this] { return ready_; });
  }
  ~FakeNotificationService() {
    g_main_loop_quit(loop_);
    thread_.join();
  }

  bool owned() const { return owned_; }
  std::string last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                      gpointer data) {
    auto* self = static_cast<FakeNotificationService*>(data);
    if (g_strcmp0(method, "Notify") == 0) {
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      {
        std::lock_guard lock(self->mutex_);
        self->last_ = std::string(summary) + "|" + body;
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 7u));
    } else if (g_strcmp0(method, "GetServerInformation") == 0) {
      g_dbus_method_invocation_return_value(inv,
                                            g_variant_new("(ssss)", "fake", "pavrin", "1", "1.2"));
    } else {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    }
  }

  void run() {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    const guint reg = bus ? g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                                              info->interfaces[0], &vtable, this,
                                                              nullptr, nullptr)
                          : 0;
    if (bus) {
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      guint32 code = 0;
      if (r) g_variant_get(r, "(u)", &code);
      owned_ = code == 1;
      if (r) g_variant_unref(r);
    }
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    ready_cv_.notify_all();
    g_main_loop_run(loop_);
    if (reg) g_dbus_connection_unregister_object(bus, reg);
    g_dbus_node_info_unref(info);
    if (bus) g_object_unref(bus);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  bool owned_ = false;
  std::string last_;
};

struct Counter {
  int value = 41;
};

TEST(ShellRuntime, NotificationTrayWindowQueriesAndState) {
  FakeNotificationService service;
  ASSERT_TRUE(service.owned());

  auto context = build_context(pavrin::ui::app_config_json(), test_page_files());
  ASSERT_TRUE(context.ok());
  ShellOptions options;
  options.instance_id = "net.pavrin.test.runtime" + std::to_string(getpid());
  Shell shell(std::move(*context), options);

  std::atomic<bool> worker_done{false};
  std::string worker_result;
  std::thread worker;
  shell.on_setup([&](Shell& s) -> pavrin::Status {
    EXPECT_TRUE(s.manage(std::make_shared<Counter>()));
    EXPECT_FALSE(s.manage(std::make_shared<Counter>()));  // one object per type
    WindowOptions o;
    o.label = "main";
    o.visible = false;
    auto w = s.create_window(o);
    if (!w) return pavrin::unexpected(w.error());
    EXPECT_FALSE(s.create_window(o).ok());  // labels are unique

    static const unsigned char kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    TrayOptions t;
    t.id = "main";
    t.icon_png.assign(reinterpret_cast<const char*>(kPng), sizeof kPng);
    t.tooltip = "Pavrin";
    t.menu = {{"show", "Open Pavrin"}, {"", ""}, {"quit", "Quit"}};
    auto tray = s.create_tray(std::move(t));
    if (!tray) return pavrin::unexpected(tray.error());
    TrayOptions no_icon;
    no_icon.id = "bad";
    EXPECT_FALSE(s.create_tray(std::move(no_icon)).ok());

    // From another thread, as the application's tasks do.
    worker = std::thread([&s, &worker_result, &worker_done, tray = *tray]() mutable {
      auto main = s.window("main");
      auto visible =
          main ? main->is_visible() : pavrin::Result<bool>(pavrin::unexpected("no window"));
      auto missing = s.window("other");
      auto state = s.state<Counter>();
      worker_result = std::string(visible.ok() && !*visible ? "hidden" : "?") + "," +
                      (missing ? "?" : "no other") + "," +
                      (state ? std::to_string(state->value) : "?") + "," +
                      (tray.set_tooltip("Pavrin — protected").ok() ? "tooltip" : "?") + "," +
                      (tray.set_item_text("toggle", "x").ok() ? "?" : "no toggle");
      s.notify("Update available", "Pavrin 9.9 is ready to install.");
      worker_done = true;
    });
    return {};
  });

  // Ends the loop once the notice has arrived (or after a while).
  std::thread watchdog([&] {
    for (int i = 0; i < 200 && service.last().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shell.exit(3);
  });
  char arg0[] = "shell_runtime_test";
  char* argv[] = {arg0, nullptr};
  const int status = shell.run(1, argv);
  watchdog.join();
  if (worker.joinable()) worker.join();

  EXPECT_EQ(status, 3);
  EXPECT_TRUE(worker_done);
  EXPECT_EQ(worker_result, "hidden,no other,41,tooltip,no toggle");
  EXPECT_EQ(service.last(), "Update available|Pavrin 9.9 is ready to install.");
}

}  // namespace
