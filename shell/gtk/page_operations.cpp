// The shell's own operations as the page calls them, after the permission check.

#include <string>

#include "pavrin/shell/page_message.h"
#include "renderer_environment.h"
#include "shell_impl.h"

namespace pavrin::shell {
namespace {

std::string string_arg(const Json& args, const char* key) {
  if (!args.is_object()) return {};
  const auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void start_dragging(GtkWindow* w) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  if (gdk == nullptr) return;
  GdkDevice* pointer =
      gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gdk)));
  gint x = 0;
  gint y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(w, 1, x, y, gtk_get_current_event_time());
}

void toggle_maximize(GtkWindow* w) {
  if (gtk_window_is_maximized(w)) {
    gtk_window_unmaximize(w);
  } else {
    gtk_window_maximize(w);
  }
}

struct ClipboardRead {
  Reply reply;
};

void on_clipboard_text(GtkClipboard*, const gchar* text, gpointer data) {
  auto* read = static_cast<ClipboardRead*>(data);
  if (text != nullptr) {
    read->reply.resolve(Json(text));
  } else {
    read->reply.reject("the clipboard holds no text");
  }
  delete read;
}

struct OpenUrl {
  Reply reply;
};

void on_opened(GObject*, GAsyncResult* result, gpointer data) {
  auto* open = static_cast<OpenUrl*>(data);
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result, &error)) {
    open->reply.resolve(nullptr);
  } else {
    open->reply.reject(error != nullptr ? error->message : "could not open the URL");
    g_clear_error(&error);
  }
  delete open;
}

}  // namespace

void WindowCore::run_operation(const std::string& op, const Json& args, const Reply& reply) {
  if (gtk == nullptr) {
    reply.reject("window `" + label + "` is closed");
    return;
  }
  if (op == "event:listen" || op == "event:unlisten") {
    const std::string event = string_arg(args, "event");
    if (event.empty()) {
      reply.reject("an event name is required");
      return;
    }
    if (op == "event:listen") {
      ++listened[event];
    } else if (auto it = listened.find(event); it != listened.end() && --it->second <= 0) {
      listened.erase(it);
    }
    reply.resolve(nullptr);
  } else if (op == "window:minimize") {
    gtk_window_iconify(gtk);
    reply.resolve(nullptr);
  } else if (op == "window:toggle_maximize" || op == "window:internal_toggle_maximize") {
    toggle_maximize(gtk);
    reply.resolve(nullptr);
  } else if (op == "window:start_dragging") {
    start_dragging(gtk);
    reply.resolve(nullptr);
  } else if (op == "window:show") {
    gtk_widget_show(GTK_WIDGET(gtk));
    reply.resolve(nullptr);
  } else if (op == "window:set_focus") {
    gtk_window_present(gtk);
    reply.resolve(nullptr);
  } else if (op == "window:is_visible") {
    reply.resolve(gtk_widget_get_visible(GTK_WIDGET(gtk)) != 0);
  } else if (op == "window:is_minimized") {
    reply.resolve(iconified);
  } else if (op == "window:is_maximized") {
    reply.resolve(gtk_window_is_maximized(gtk) != 0);
  } else if (op == "window:is_focused") {
    reply.resolve(gtk_window_is_active(gtk) != 0);
  } else if (op == "window:title") {
    const char* title = gtk_window_get_title(gtk);
    reply.resolve(title != nullptr ? title : "");
  } else if (op == "clipboard:write_text") {
    const std::string text = string_arg(args, "text");
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(),
                           static_cast<gint>(text.size()));
    reply.resolve(nullptr);
  } else if (op == "clipboard:read_text") {
    gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_clipboard_text,
                               new ClipboardRead{reply});
  } else if (op == "opener:open_url") {
    const std::string url = string_arg(args, "url");
    if (!shell.context.config.permissions.url_allowed(url)) {
      reply.reject("opening `" + url + "` is not allowed");
      return;
    }
    GAppLaunchContext* launch = gtk::launch_context_without_renderer_choices();
    g_app_info_launch_default_for_uri_async(url.c_str(), launch, nullptr, on_opened,
                                            new OpenUrl{reply});
    g_object_unref(launch);
  } else {
    reply.reject(unavailable_text(op));
  }
}

}  // namespace pavrin::shell
