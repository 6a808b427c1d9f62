// The tray icon: an indicator with its menu, drawn from a PNG of the process's own.
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "util/paths.h"
#include "util/syserr.h"
#include "webshell/app_private.h"

namespace brumeau::webshell {

namespace {

constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";

bool registered(AppIndicator* indicator) {
  gboolean connected = FALSE;
  g_object_get(indicator, "connected", &connected, nullptr);
  return connected != FALSE;
}

}  // namespace

// Trampolines of the tray's signals and its timer.
struct TrayCallbacks {
  static void host_appeared(GDBusConnection*, const char*, const char*, gpointer data) {
    auto* app = static_cast<App*>(data);
    app->tray_host_present_ = true;
    app->schedule_tray_check();
  }
  static void host_vanished(GDBusConnection*, const char*, gpointer data) {
    auto* app = static_cast<App*>(data);
    app->tray_host_present_ = false;
    // The indicator registers by itself when a watcher comes back.
    if (app->tray_check_source_) g_source_remove(app->tray_check_source_);
    app->tray_check_source_ = 0;
  }
  static void connection_changed(AppIndicator*, gboolean, gpointer data) {
    static_cast<App*>(data)->schedule_tray_check();
  }
  static gboolean check(gpointer data) {
    auto* app = static_cast<App*>(data);
    app->tray_check_source_ = 0;
    app->check_tray_registration();
    return G_SOURCE_REMOVE;
  }
};

// The indicator watches the watcher's name and also fetches the session connection, each on its
// own; when the name's owner is reported first, it asks for the watcher with no connection yet,
// and never asks again until the name changes owner. A new indicator starts that race afresh.
void App::build_indicator() {
  if (indicator_) {
    g_signal_handlers_disconnect_by_data(indicator_, this);
    g_object_unref(indicator_);
  }
  const char* id = config_.identifier.empty() ? "brumeau" : config_.identifier.c_str();
  indicator_ = app_indicator_new_with_path(
      id, "brumeau-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS, tray_icon_dir_.c_str());
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(indicator_, tray_menu_);
  g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(&TrayCallbacks::connection_changed), this);
}

void App::schedule_tray_check() {
  if (tray_check_source_) g_source_remove(tray_check_source_);
  tray_check_source_ = 0;
  if (!indicator_ || !tray_host_present_) return;
  if (registered(indicator_)) {
    tray_next_wait_ = TRAY_REGISTER_WAIT;
    return;
  }
  tray_check_source_ =
      g_timeout_add(static_cast<guint>(tray_next_wait_.count()), &TrayCallbacks::check, this);
}

void App::check_tray_registration() {
  if (!indicator_ || !tray_host_present_ || registered(indicator_)) return;
  build_indicator();
  tray_next_wait_ = std::min(tray_next_wait_ * 2, TRAY_REGISTER_WAIT_MAX);
  schedule_tray_check();
}

void App::release_tray() {
  if (tray_check_source_) g_source_remove(tray_check_source_);
  tray_check_source_ = 0;
  if (tray_host_watch_) g_bus_unwatch_name(tray_host_watch_);
  tray_host_watch_ = 0;
  if (indicator_) {
    g_signal_handlers_disconnect_by_data(indicator_, this);
    g_object_unref(indicator_);
  }
  indicator_ = nullptr;
}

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

  tray_menu_ = menu;
  build_indicator();
  tray_next_wait_ = TRAY_REGISTER_WAIT;
  tray_host_watch_ =
      g_bus_watch_name(G_BUS_TYPE_SESSION, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                       &TrayCallbacks::host_appeared, &TrayCallbacks::host_vanished, this, nullptr);

  tray_items_ = std::move(items);
  tray_tooltip_ = std::string(tooltip);
  *menu_handler_ = std::move(on_event);
  return {};
}

}  // namespace brumeau::webshell
