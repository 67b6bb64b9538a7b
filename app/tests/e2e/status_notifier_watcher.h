#pragma once
// A StatusNotifierWatcher on the test's session bus: tray icons register with it, and the test then
// reads and clicks their menus over D-Bus (com.canonical.dbusmenu), as a desktop's tray host would.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pavrin/testing/time_scale.h"
#include "session_bus_service.h"

namespace pavrin::testing {

inline constexpr const char* kWatcherIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// One registered tray icon: its bus name and object path.
struct TrayItemAddress {
  std::string bus_name;
  std::string path;
};

// A menu entry as the tray host sees it.
struct TrayMenuEntry {
  int id = 0;
  std::string label;  // empty for a separator
  bool separator = false;
};

class StatusNotifierWatcher {
 public:
  StatusNotifierWatcher() = default;
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

  [[nodiscard]] bool owned() const { return service_.owned(); }

  // The first item registered after `seen` items, waited for (the limit scaled for the run).
  std::optional<TrayItemAddress> wait_item(std::size_t seen, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, scaled(limit), [&] { return items_.size() > seen; })) {
      return std::nullopt;
    }
    return items_[seen];
  }
  std::size_t item_count() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                      gpointer data) {
    auto* self = static_cast<StatusNotifierWatcher*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      TrayItemAddress item;
      // Items name either their object path (on the sender's connection) or a bus name.
      if (service != nullptr && service[0] == '/') {
        item = {sender, service};
      } else {
        item = {service != nullptr ? service : "", "/StatusNotifierItem"};
      }
      {
        std::lock_guard lock(self->mutex_);
        self->items_.push_back(item);
      }
      self->cv_.notify_all();
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* name, GError**, gpointer data) {
    auto* self = static_cast<StatusNotifierWatcher*>(data);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex_);
    for (const auto& item : self->items_) {
      const std::string full = item.bus_name + item.path;
      g_variant_builder_add(&b, "s", full.c_str());
    }
    return g_variant_builder_end(&b);
  }

  static constexpr GDBusInterfaceVTable kVtable{on_call, on_property, nullptr, {}};

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<TrayItemAddress> items_;
  // Last: it answers calls as soon as it exists.
  shell::testing::SessionBusService service_{"org.kde.StatusNotifierWatcher",
                                             "/StatusNotifierWatcher", kWatcherIntrospection,
                                             &kVtable, this};
};

// A tray host's view of one item, over its own bus connection.
class TrayItemClient {
 public:
  explicit TrayItemClient(TrayItemAddress address)
      : address_(std::move(address)), bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {}
  ~TrayItemClient() {
    if (bus_ != nullptr) g_object_unref(bus_);
  }
  TrayItemClient(const TrayItemClient&) = delete;
  TrayItemClient& operator=(const TrayItemClient&) = delete;

  // A string or object-path property of org.kde.StatusNotifierItem.
  std::string property(const char* name) {
    GVariant* r = call(address_.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
    if (r == nullptr) return {};
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::string out = v != nullptr && (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
                                       g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
                          ? g_variant_get_string(v, nullptr)
                          : "";
    if (v != nullptr) g_variant_unref(v);
    g_variant_unref(r);
    return out;
  }

  // The menu's top-level entries, in order.
  std::vector<TrayMenuEntry> menu() {
    std::vector<TrayMenuEntry> out;
    const char* no_names[] = {nullptr};
    GVariant* r = call(menu_path().c_str(), "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii^as)", 0, 1, no_names), "(u(ia{sv}av))");
    if (r == nullptr) return out;
    guint32 revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
    GVariant* children = g_variant_get_child_value(layout, 2);
    const gsize n = g_variant_n_children(children);
    for (gsize i = 0; i < n; ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      TrayMenuEntry entry;
      GVariant* props = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &entry.id, &props, nullptr);
      const gchar* text = nullptr;
      if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
      const gchar* type = nullptr;
      if (g_variant_lookup(props, "type", "&s", &type))
        entry.separator = g_strcmp0(type, "separator") == 0;
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
      out.push_back(entry);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
  }

  // Clicks the entry with this label, as a tray host does.
  bool click(const std::string& label) {
    for (const TrayMenuEntry& e : menu()) {
      if (e.label != label) continue;
      GVariant* r =
          call(menu_path().c_str(), "com.canonical.dbusmenu", "Event",
               g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), nullptr);
      if (r != nullptr) g_variant_unref(r);
      return r != nullptr;
    }
    return false;
  }

 private:
  std::string menu_path() {
    if (menu_path_.empty()) menu_path_ = property("Menu");
    return menu_path_;
  }

  GVariant* call(const char* path, const char* iface, const char* method, GVariant* params,
                 const char* reply_type) {
    if (bus_ == nullptr) return nullptr;
    return g_dbus_connection_call_sync(bus_, address_.bus_name.c_str(), path, iface, method, params,
                                       reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }

  TrayItemAddress address_;
  GDBusConnection* bus_;
  std::string menu_path_;
};

}  // namespace pavrin::testing
