#pragma once
// A D-Bus object under a well-known name of the test's session bus, served on a thread and
// main context of its own, so that a call from a blocked main thread is still answered.

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace pavrin::shell::testing {

class SessionBusService {
 public:
  // `vtable` and `user_data` must outlive the service.
  SessionBusService(const char* name, const char* path, const char* introspection,
                    const GDBusInterfaceVTable* vtable, gpointer user_data) {
    thread_ = std::thread([=, this] { run(name, path, introspection, vtable, user_data); });
    std::unique_lock lock(mutex_);
    ready_cv_.wait(lock, [this] { return ready_; });
  }
  ~SessionBusService() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  SessionBusService(const SessionBusService&) = delete;
  SessionBusService& operator=(const SessionBusService&) = delete;

  // The name is ours (no other owner on the bus).
  [[nodiscard]] bool owned() const { return owned_; }

 private:
  void run(const char* name, const char* path, const char* introspection,
           const GDBusInterfaceVTable* vtable, gpointer user_data) {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection, nullptr);
    const guint reg = bus ? g_dbus_connection_register_object(bus, path, info->interfaces[0],
                                                              vtable, user_data, nullptr, nullptr)
                          : 0;
    if (bus) {
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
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
};

}  // namespace pavrin::shell::testing
