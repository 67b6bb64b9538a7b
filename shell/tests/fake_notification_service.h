#pragma once
// A desktop notification service on the test's session bus that records the notices it
// receives.

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <vector>

#include "session_bus_service.h"

namespace pavrin::shell::testing {

inline constexpr const char* kNotificationsIntrospection = R"(<node>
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

class FakeNotificationService {
 public:
  bool owned() const { return service_.owned(); }
  // "title|body" of the newest notice; empty before the first.
  std::string last() {
    std::lock_guard lock(mutex_);
    return received_.empty() ? std::string() : received_.back();
  }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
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
        self->received_.push_back(std::string(summary) + "|" + body);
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

  static constexpr GDBusInterfaceVTable kVtable{on_call, nullptr, nullptr, {}};

  std::mutex mutex_;
  std::vector<std::string> received_;
  // Last: it answers calls as soon as it exists.
  SessionBusService service_{"org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                             kNotificationsIntrospection, &kVtable, this};
};

}  // namespace pavrin::shell::testing
