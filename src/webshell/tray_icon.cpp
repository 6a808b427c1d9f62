// The tray icon: an indicator with its menu, drawn from a PNG of the process's own.
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cstdlib>

#include "util/paths.h"
#include "util/syserr.h"
#include "webshell/app_private.h"

namespace brumeau::webshell {

std::expected<void, std::string> App::create_tray(const Icon& icon, std::string_view tooltip,
                                                  std::vector<MenuItemPtr> items,
                                                  MenuEventHandler on_event) {
  if (indicator_) return std::unexpected("the tray icon is already built");
  std::vector<std::shared_ptr<GtkMenuEntry>> entries;
  for (const auto& item : items) {
    auto entry = entry_of(item);
    if (!entry) return std::unexpected(entry.error());
    if (gtk_widget_get_parent((*entry)->widget()))
      return std::unexpected("menu item " + item->id() + " is already in a menu");
    entries.push_back(*entry);
  }
  auto pixbuf = pixbuf_from(icon);
  if (!pixbuf) return std::unexpected("the tray icon image is not a valid RGBA image");

  // The indicator takes its icon by file name: a PNG in a folder of this process's own.
  std::string pattern = (runtime_dir() / "brumeau-tray-XXXXXX").string();
  if (!mkdtemp(pattern.data()))
    return std::unexpected("cannot create the tray icon folder: " + system_error_text(errno));
  tray_icon_dir_ = pattern;
  tray_icon_file_ = tray_icon_dir_ / "brumeau-tray.png";
  GError* raw_error = nullptr;
  if (!gdk_pixbuf_save(pixbuf.get(), tray_icon_file_.c_str(), "png", &raw_error, nullptr)) {
    ErrorPtr error(raw_error);
    return std::unexpected("cannot write the tray icon: " + std::string(error->message));
  }

  GtkMenu* menu = GTK_MENU(g_object_ref_sink(gtk_menu_new()));
  for (const auto& entry : entries) gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry->widget());
  gtk_widget_show_all(GTK_WIDGET(menu));

  const char* id = config_.identifier.empty() ? "brumeau" : config_.identifier.c_str();
  indicator_ = app_indicator_new_with_path(
      id, "brumeau-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS, tray_icon_dir_.c_str());
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(indicator_, menu);

  tray_menu_ = menu;
  tray_items_ = std::move(items);
  tray_tooltip_ = std::string(tooltip);
  *menu_handler_ = std::move(on_event);
  return {};
}

}  // namespace brumeau::webshell
