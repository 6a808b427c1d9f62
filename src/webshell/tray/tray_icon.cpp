// The tray icon: an indicator with its menu, drawn from a PNG of the process's own.
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "util/child_guard.h"
#include "util/diag.h"
#include "util/paths.h"
#include "util/syserr.h"
#include "webshell/app_private.h"
#include "webshell/tray/indicator.h"

namespace brumeau::webshell {

namespace {

constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";

// Whether the watcher's list holds the item `path` of the connection `unique_name`. Watchers list
// an item as its object path alone or as its bus name followed by the path.
bool listed(GVariant* reply, const std::string& unique_name, const std::string& path) {
  GVariant* raw_boxed = nullptr;
  g_variant_get(reply, "(v)", &raw_boxed);
  util::GPtr<GVariant> boxed(raw_boxed);
  bool found = false;
  if (g_variant_is_of_type(boxed.get(), G_VARIANT_TYPE_STRING_ARRAY)) {
    gsize count = 0;
    util::GPtr<const gchar*> items(g_variant_get_strv(boxed.get(), &count));
    for (gsize i = 0; i < count && !found; ++i) {
      std::string_view item = items.get()[i];
      found = item == path || (starts_with(item, unique_name) && item.size() >= path.size() &&
                               item.substr(item.size() - path.size()) == path);
    }
  }
  return found;
}

// The id the first indicator takes; rebuilt ones add a number to it.
std::string base_item_id(const AppConfig& config) {
  return config.identifier.empty() ? "brumeau" : config.identifier;
}

// The indicator's object path: its id with every character other than a letter, a digit or an
// underscore made an underscore.
std::string item_path(const std::string& id) {
  std::string clean = id;
  for (char& c : clean)
    if (!g_ascii_isalnum(c) && c != '_') c = '_';
  return "/org/ayatana/NotificationItem/" + clean;
}

}  // namespace

// Trampolines of the tray's signals and its timer.
struct TrayCallbacks {
  static void host_appeared(GDBusConnection* connection, const char*, const char*, gpointer data) {
    auto* app = static_cast<App*>(data);
    app->tray_host_present_ = true;
    app->tray_bus_ = connection;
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
  static void items_read(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<App*>> alive(static_cast<std::weak_ptr<App*>*>(data));
    GError* raw_error = nullptr;
    util::GPtr<GVariant> reply(
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error));
    ErrorPtr error(raw_error);
    auto app_slot = alive->lock();
    if (!app_slot) return;
    App* app = *app_slot;
    const char* unique = g_dbus_connection_get_unique_name(G_DBUS_CONNECTION(source));
    const bool found =
        reply && listed(reply.get(), unique ? unique : "", item_path(app->tray_item_id_));
    if (found) {
      app->tray_next_wait_ = TRAY_REGISTER_WAIT;
      return;
    }
    if (!app->indicator_ || !app->tray_host_present_) return;
    app->build_indicator();
    app->tray_next_wait_ = std::min(app->tray_next_wait_ * 2, TRAY_REGISTER_WAIT_MAX);
    app->schedule_tray_check();
  }
};

// The indicator watches the watcher's name and also fetches the session connection, each on its
// own; when the name's owner is reported first, it asks for the watcher with no connection yet,
// and never asks again until the name changes owner. A new indicator starts that race afresh.
void App::build_indicator() {
  if (indicator_) g_signal_handlers_disconnect_by_data(indicator_.get(), this);
  // An indicator that lost the race may still export its objects once its connection arrives,
  // whatever becomes of it: a rebuilt one takes an id, and so object paths, of its own.
  tray_item_id_ = base_item_id(config_);
  if (tray_builds_ > 0) tray_item_id_ += "-" + std::to_string(tray_builds_);
  ++tray_builds_;
  indicator_.reset(new_indicator(tray_item_id_, tray_icon_dir_, menu_path(), tray_view_->menu(),
                                 tray_stand_in_.get(), [alive = std::weak_ptr<App*>(alive_)] {
                                   if (auto app = alive.lock()) (*app)->tray_view_->sync();
                                 }));
  g_signal_connect(indicator_.get(), APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(&TrayCallbacks::connection_changed), this);
}

std::string App::menu_path() const { return item_path(base_item_id(config_)) + "/Menu"; }

void App::schedule_tray_check() {
  if (tray_check_source_) g_source_remove(tray_check_source_);
  tray_check_source_ = 0;
  if (!indicator_ || !tray_host_present_) return;
  tray_check_source_ =
      g_timeout_add(static_cast<guint>(tray_next_wait_.count()), &TrayCallbacks::check, this);
}

// The watcher's own list tells whether the icon is registered: the indicator's "connected" flag is
// also set when the watcher turned the icon away.
void App::check_tray_registration() {
  if (!indicator_ || !tray_host_present_ || !tray_bus_) return;
  g_dbus_connection_call(tray_bus_, WATCHER_NAME, "/StatusNotifierWatcher",
                         "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", WATCHER_NAME, "RegisteredStatusNotifierItems"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         &TrayCallbacks::items_read, new std::weak_ptr<App*>(alive_));
}

void App::release_tray() {
  if (tray_check_source_) g_source_remove(tray_check_source_);
  tray_check_source_ = 0;
  if (tray_host_watch_) g_bus_unwatch_name(tray_host_watch_);
  tray_host_watch_ = 0;
  if (indicator_) g_signal_handlers_disconnect_by_data(indicator_.get(), this);
  indicator_.reset();
}

std::expected<void, std::string> App::create_tray(const Icon& icon, std::string_view tooltip,
                                                  std::vector<MenuItemPtr> items,
                                                  MenuEventHandler on_event) {
  if (indicator_) return std::unexpected("the tray icon is already built");
  for (const auto& item : items) {
    auto node = menu_model_.node_of(item);
    if (!node) return std::unexpected(node.error());
    if ((*node)->in_menu())
      return std::unexpected("menu item " + item->id() + " is already in a menu");
  }
  auto pixbuf = pixbuf_from(icon);
  if (!pixbuf) return std::unexpected("the tray icon image is not a valid RGBA image");

  // The indicator takes its icon by file name: a PNG in a folder of this process's own.
  std::string pattern = (runtime_dir() / "brumeau-tray-XXXXXX").string();
  if (!mkdtemp(pattern.data()))
    return std::unexpected("cannot create the tray icon folder: " + system_error_text(errno));
  tray_icon_dir_ = pattern;
  // Also gone when the program leaves with no clean-up of its own: GDK's exit when the X server
  // goes, a kill or a crash.
  guard_folder(tray_icon_dir_);
  tray_icon_file_ = tray_icon_dir_ / "brumeau-tray.png";
  GError* raw_error = nullptr;
  if (!gdk_pixbuf_save(pixbuf.get(), tray_icon_file_.c_str(), "png", &raw_error, nullptr)) {
    ErrorPtr error(raw_error);
    return std::unexpected("cannot write the tray icon: " + std::string(error->message));
  }

  auto top_level = menu_model_.set_top_level(items);
  if (!top_level) return top_level;
  tray_view_ = std::make_unique<GtkMenuView>(menu_model_);
  tray_stand_in_.reset(GTK_MENU(g_object_ref_sink(gtk_menu_new())));

  // Hosts read the menu from the shell's own object; without a session bus there is no tray
  // host to read it either, and the icon stays away as it would anyway.
  raw_error = nullptr;
  util::GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
  if (bus) {
    const bool rtl = gtk_widget_get_default_direction() == GTK_TEXT_DIR_RTL;
    auto published = menu_export_.publish(bus.get(), menu_path(), rtl ? "rtl" : "ltr");
    if (!published) diag(published.error());
  } else {
    ErrorPtr error(raw_error);
    diag(std::string("the tray menu is not published: ") + error->message);
  }

  build_indicator();
  tray_next_wait_ = TRAY_REGISTER_WAIT;
  tray_host_watch_ =
      g_bus_watch_name(G_BUS_TYPE_SESSION, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                       &TrayCallbacks::host_appeared, &TrayCallbacks::host_vanished, this, nullptr);

  tray_tooltip_ = std::string(tooltip);
  menu_model_.set_handler(std::move(on_event));
  return {};
}

}  // namespace brumeau::webshell
