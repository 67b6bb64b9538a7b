#include "pick_application.h"

#include <unistd.h>

#include <optional>
#include <string>
#include <system_error>

#include <gtk/gtk.h>

#include "g_ptr.h"
#include "pavrin/bundle_info.h"
#include "pavrin/fd_io.h"
#include "pavrin/strict_json.h"

namespace pavrin::apps {
namespace {

namespace fs = std::filesystem;

bool is_app_bundle_name(const fs::path& path) {
  return path.extension() == ".app";
}

// Programs and application bundles; folders are always listed.
gboolean is_program(const GtkFileFilterInfo* info, gpointer) {
  if (info->filename == nullptr) return FALSE;
  const fs::path path(info->filename);
  std::error_code ec;
  if (is_app_bundle_name(path)) return TRUE;
  return fs::is_regular_file(path, ec) && ::access(info->filename, X_OK) == 0;
}

// The panel's answer when a bundle was opened. Not an accepting response: the dialog would
// hold that one back while no file is selected.
constexpr int kBundleOpened = 1;

struct Panel {
  GtkDialog* dialog = nullptr;
  std::optional<fs::path> bundle;  // a bundle opened as a folder counts as chosen
};

// The outermost application bundle that holds `folder` or is it.
std::optional<fs::path> enclosing_bundle(const fs::path& folder) {
  std::optional<fs::path> bundle;
  for (fs::path p = folder; p.has_relative_path(); p = p.parent_path()) {
    if (is_app_bundle_name(p)) bundle = p;
  }
  return bundle;
}

// Packages are not browsed: opening a bundle, or a folder inside one (the location entry
// completes into them), chooses the bundle.
void on_folder_changed(GtkFileChooser* chooser, gpointer data) {
  auto* panel = static_cast<Panel*>(data);
  if (!gtk_widget_get_mapped(GTK_WIDGET(chooser)) || panel->bundle) return;
  const GMemoryPtr<gchar> folder(gtk_file_chooser_get_current_folder(chooser));
  if (!folder) return;
  panel->bundle = enclosing_bundle(folder.get());
  if (panel->bundle) gtk_dialog_response(panel->dialog, kBundleOpened);
}

std::optional<fs::path> run_panel() {
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new("Open", nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                  GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, "Applications");
  gtk_file_filter_add_custom(filter, GTK_FILE_FILTER_FILENAME, is_program, nullptr, nullptr);
  gtk_file_chooser_add_filter(chooser, filter);  // the chooser takes the filter

  Panel panel{GTK_DIALOG(dialog), std::nullopt};
  g_signal_connect(dialog, "current-folder-changed", G_CALLBACK(on_folder_changed), &panel);
  // No taskbar entry, and in front of the other windows.
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));

  std::optional<fs::path> chosen;
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  if (response == kBundleOpened) {
    chosen = panel.bundle;
  } else if (response == GTK_RESPONSE_ACCEPT) {
    if (const GMemoryPtr<gchar> file(gtk_file_chooser_get_filename(chooser)); file) {
      chosen = fs::path(file.get());
    }
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

}  // namespace

fs::path chosen_program(const fs::path& chosen) {
  if (!is_app_bundle_name(chosen)) return chosen;
  const auto executable = bundle_executable(chosen);
  if (!executable) return chosen;
  const fs::path program = chosen / "Contents" / "MacOS" / *executable;
  std::error_code ec;
  return fs::is_regular_file(program, ec) ? program : chosen;
}

int pick_application(bool display) {
  Json answer = nullptr;
  if (const auto chosen = display ? run_panel() : std::nullopt) {
    answer = chosen_program(*chosen).string();
  }
  std::string text;
  try {
    text = answer.dump();
  } catch (const Json::exception&) {
    return 1;  // a path that is not UTF-8 has no JSON form
  }
  return write_all(STDOUT_FILENO, text) ? 0 : 1;
}

}  // namespace pavrin::apps
