// One local page drawn without GPU compositing (the web view's acceleration policy) needs no
// GL in this process either. Without these two choices the toolkit probes GLX for its visuals
// and WebKit opens an EGL display for a renderer it does not use: together 5.7 MiB of this
// process's resident memory idle on the main page (160.6 -> 154.9 MiB; the bare shell window
// 150.3 -> 144.4; the web process does not change). Mesa itself stays loaded: WebKit's EGL
// display in both processes needs it.

#include "renderer_environment.h"

#include <array>
#include <cstring>
#include <string_view>

namespace pavrin::shell::gtk {
namespace {

struct Choice {
  const char* name;
  const char* value;
  bool made = false;
};

std::array<Choice, 2>& choices() {
  static std::array<Choice, 2> list{{
      {"GDK_GL", "disable"},                    // no GL area in this program
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},  // frames come as shared memory
  }};
  return list;
}

}  // namespace

void choose_renderer_environment() {
  for (Choice& c : choices()) {
    if (g_getenv(c.name) != nullptr) continue;
    c.made = g_setenv(c.name, c.value, FALSE) != FALSE;
  }
}

bool view_transitions_drawable() {
  const char* gl = g_getenv("GDK_GL");
  if (gl != nullptr && std::strstr(gl, "disable") != nullptr) return false;
  const char* dmabuf = g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  return dmabuf == nullptr || std::string_view(dmabuf) == "0";
}

void keep_view_transitions_safe(WebKitSettings* settings) {
#if WEBKIT_CHECK_VERSION(2, 42, 0)
  if (view_transitions_drawable()) return;
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
    WebKitFeature* f = webkit_feature_list_get(all, i);
    const std::string_view id = webkit_feature_get_identifier(f);
    if (id == "ViewTransitions" || id == "CrossDocumentViewTransitions") {
      webkit_settings_set_feature_enabled(settings, f, FALSE);
    }
  }
  webkit_feature_list_unref(all);
#else
  (void)settings;
#endif
}

GAppLaunchContext* launch_context_without_renderer_choices() {
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const Choice& c : choices()) {
    if (c.made) g_app_launch_context_unsetenv(context, c.name);
  }
  return context;
}

}  // namespace pavrin::shell::gtk
