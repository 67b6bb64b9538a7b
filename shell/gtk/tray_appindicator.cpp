// The tray on a freedesktop session: an Ayatana AppIndicator with its menu. The tray host
// opens the menu on a click itself and tells the application nothing of clicks on the icon,
// so this backend sends no icon events.

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <fstream>

#include "shell_impl.h"

namespace pavrin::shell {
namespace fs = std::filesystem;

class TrayCore {
 public:
  TrayCore(Shell::Impl& owner, TrayOptions opts) : shell(owner), options(std::move(opts)) {}
  ~TrayCore() {
    if (indicator != nullptr) g_object_unref(indicator);
    if (!icon_dir.empty()) {
      std::error_code ec;
      fs::remove_all(icon_dir, ec);
    }
  }

  Status build();

  Shell::Impl& shell;
  TrayOptions options;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::map<std::string, GtkWidget*, std::less<>> items;
  fs::path icon_dir;
};

namespace {

struct ItemTag {
  TrayCore* tray;
  std::string id;
};

void on_item(GtkMenuItem*, gpointer data) {
  auto* tag = static_cast<ItemTag*>(data);
  if (tag->tray->options.on_menu) tag->tray->options.on_menu(tag->id);
}

}  // namespace

Status TrayCore::build() {
  if (options.icon_png.empty()) return unexpected("the tray needs an icon");
  // The indicator takes its icon from a file; the image goes to a private folder.
  const fs::path runtime = g_get_user_runtime_dir();
  icon_dir = runtime / (shell.options.instance_id + ".tray-" + options.id);
  std::error_code ec;
  fs::create_directories(icon_dir, ec);
  if (ec) return unexpected("tray icon folder: " + ec.message());
  fs::permissions(icon_dir, fs::perms::owner_all, ec);
  const std::string icon_name = "tray-" + options.id;
  {
    std::ofstream out(icon_dir / (icon_name + ".png"), std::ios::binary | std::ios::trunc);
    out.write(options.icon_png.data(), static_cast<std::streamsize>(options.icon_png.size()));
    if (!out.flush()) return unexpected("tray icon could not be written");
  }

  // Named by its full path: hosts and the fallback icon load the file directly. (A search
  // folder for a themed name trips a read past the folder list in the fallback icon code.)
  const std::string indicator_id = shell.options.instance_id + "." + options.id;
  const std::string icon_file = (icon_dir / (icon_name + ".png")).string();
  indicator = app_indicator_new(indicator_id.c_str(), icon_file.c_str(),
                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) return unexpected("the tray icon could not be created");
  app_indicator_set_title(indicator, options.tooltip.c_str());

  menu = gtk_menu_new();
  for (const TrayMenuItem& item : options.menu) {
    GtkWidget* w = item.id.empty() ? gtk_separator_menu_item_new()
                                   : gtk_menu_item_new_with_label(item.text.c_str());
    if (!item.id.empty()) {
      g_signal_connect_data(
          w, "activate", G_CALLBACK(on_item), new ItemTag{this, item.id},
          [](gpointer p, GClosure*) { delete static_cast<ItemTag*>(p); }, GConnectFlags{});
      items.emplace(item.id, w);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

Result<Tray> Shell::create_tray(TrayOptions options) {
  if (!impl_->main.here()) return unexpected("the tray is created on the main thread");
  auto core = std::make_shared<TrayCore>(*impl_, std::move(options));
  Status built = core->build();
  if (!built) return unexpected(built.error());
  impl_->trays.push_back(core);
  return Tray(core);
}

Tray::Tray(std::shared_ptr<TrayCore> core) : core_(std::move(core)) {}

Status Tray::set_tooltip(std::string text) {
  auto core = core_;
  auto done = core->shell.main.run<bool>([core, text = std::move(text)] {
    if (core->indicator == nullptr) return false;
    app_indicator_set_title(core->indicator, text.c_str());
    return true;
  });
  if (!done || !*done) return unexpected("the tray is gone");
  return {};
}

Status Tray::set_item_text(std::string_view item_id, std::string text) {
  auto core = core_;
  auto done = core->shell.main.run<bool>([core, id = std::string(item_id), text = std::move(text)] {
    const auto it = core->items.find(id);
    if (it == core->items.end()) return false;
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
    return true;
  });
  if (!done) return unexpected("the tray is gone");
  if (!*done) return unexpected("the tray has no item `" + std::string(item_id) + "`");
  return {};
}

}  // namespace pavrin::shell
