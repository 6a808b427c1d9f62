// Two small GObject types around the indicator library:
// - a dbusmenu server object that only names the shell's own menu object: the library reads the
//   menu's path from its server's "dbus-object" property, and that is all it asks of it;
// - an indicator whose fallback icon opens the shell's GTK menu rather than the empty stand-in.
#include "webshell/tray/indicator.h"

#include <libayatana-appindicator/app-indicator-enum-types.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/server.h>

#include <atomic>

#include "util/glib_ptr.h"

namespace brumeau::webshell {

namespace {

// Keys of the object data in which new_indicator stores the real menu and the prepare callback for
// pop_up.
constexpr const char* TRAY_MENU_KEY = "brumeau-tray-menu";
constexpr const char* PREPARE_KEY = "brumeau-tray-menu-prepare";

// --- The menu path --------------------------------------------------------------------------

struct BrumeauMenuPath {
  DbusmenuServer parent;
  // Owned copy of the menu path given at construction, freed when replaced and in finalize.
  char* path;
};
struct BrumeauMenuPathClass {
  DbusmenuServerClass parent_class;
};

G_DEFINE_TYPE(BrumeauMenuPath, brumeau_menu_path, DBUSMENU_TYPE_SERVER)

enum { PROP_PATH = 1 };

void brumeau_menu_path_set_property(GObject* object, guint id, const GValue* value,
                                    GParamSpec* pspec) {
  if (id != PROP_PATH) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  // The parent struct comes first, so the GObject pointer is the instance pointer.
  auto* self = reinterpret_cast<BrumeauMenuPath*>(object);
  g_free(self->path);
  self->path = g_value_dup_string(value);
  // The server underneath still exports an object of its own (with the stand-in's empty menu)
  // once the bus is there; it gets a path nobody is sent to, unique to each indicator.
  static std::atomic<unsigned> servers = 0;
  // The overridden pspec redirects to the parent's own "dbus-object" pspec. Without one, the
  // parent is given no path.
  GParamSpec* inherited = g_param_spec_get_redirect_target(pspec);
  if (!inherited) return;
  gchar* unused =
      g_strdup_printf("%s/Unused%u", self->path ? self->path : "/brumeau/TrayMenu", ++servers);
  GValue unused_value = G_VALUE_INIT;
  g_value_init(&unused_value, G_TYPE_STRING);
  // The GValue takes over the string, and g_value_unset frees it.
  g_value_take_string(&unused_value, unused);
  G_OBJECT_CLASS(brumeau_menu_path_parent_class)
      ->set_property(object, inherited->param_id, &unused_value, inherited);
  g_value_unset(&unused_value);
}

void brumeau_menu_path_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  if (id != PROP_PATH) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  // Readers of the property get the stored shell path, never the parent's Unused one.
  g_value_set_string(value, reinterpret_cast<BrumeauMenuPath*>(object)->path);
}

void brumeau_menu_path_finalize(GObject* object) {
  g_free(reinterpret_cast<BrumeauMenuPath*>(object)->path);
  G_OBJECT_CLASS(brumeau_menu_path_parent_class)->finalize(object);
}

void brumeau_menu_path_class_init(BrumeauMenuPathClass* klass) {
  GObjectClass* object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = brumeau_menu_path_set_property;
  object_class->get_property = brumeau_menu_path_get_property;
  object_class->finalize = brumeau_menu_path_finalize;
  // Overriding puts PROP_PATH under the parent's property name, so both setting and reading it
  // come through the functions above.
  g_object_class_override_property(object_class, PROP_PATH, DBUSMENU_SERVER_PROP_DBUS_OBJECT);
}

void brumeau_menu_path_init(BrumeauMenuPath* self) { self->path = nullptr; }

// --- The indicator --------------------------------------------------------------------------

struct BrumeauIndicator {
  AppIndicator parent;
};
struct BrumeauIndicatorClass {
  AppIndicatorClass parent_class;
};

G_DEFINE_TYPE(BrumeauIndicator, brumeau_indicator, APP_INDICATOR_TYPE)

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
void pop_up(GtkStatusIcon* icon, AppIndicator* self, guint button, guint32 time) {
  auto* menu = static_cast<GtkMenu*>(g_object_get_data(G_OBJECT(self), TRAY_MENU_KEY));
  auto* prepare =
      static_cast<std::function<void()>*>(g_object_get_data(G_OBJECT(self), PREPARE_KEY));
  // Runs before the menu shows, so the menu can be brought up to date first.
  if (prepare && *prepare) (*prepare)();
  if (menu)
    gtk_menu_popup(menu, nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}

GtkStatusIcon* brumeau_indicator_fallback(AppIndicator* self) {
  // The parent builds the status icon; when it returns none, nothing is rewired.
  GtkStatusIcon* icon = APP_INDICATOR_CLASS(brumeau_indicator_parent_class)->fallback(self);
  if (!icon) return icon;
  // The library's own handlers would open the stand-in; the icon opens the real menu instead.
  for (const char* name : {"activate", "popup-menu"}) {
    // Matching by signal id and by data equal to the indicator removes only the handlers connected
    // with this indicator.
    g_signal_handlers_disconnect_matched(
        icon, static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA),
        g_signal_lookup(name, GTK_TYPE_STATUS_ICON), 0, nullptr, nullptr, self);
  }
  g_signal_connect(icon, "activate", G_CALLBACK(+[](GtkStatusIcon* icon, gpointer self) {
                     // Activation opens the menu as a button-1 press at the current event time.
                     pop_up(icon, APP_INDICATOR(self), 1, gtk_get_current_event_time());
                   }),
                   self);
  g_signal_connect(icon, "popup-menu",
                   G_CALLBACK(+[](GtkStatusIcon* icon, guint button, guint time, gpointer self) {
                     pop_up(icon, APP_INDICATOR(self), button, time);
                   }),
                   self);
  return icon;
}
G_GNUC_END_IGNORE_DEPRECATIONS

void brumeau_indicator_class_init(BrumeauIndicatorClass* klass) {
  // Only fallback is overridden; the rest of AppIndicator is left as it is.
  reinterpret_cast<AppIndicatorClass*>(klass)->fallback = brumeau_indicator_fallback;
}

void brumeau_indicator_init(BrumeauIndicator*) {}

const char* category_nick(AppIndicatorCategory category) {
  // The "category" property takes the enum's nick as a string, looked up through a referenced enum
  // class.
  auto* enum_class =
      static_cast<GEnumClass*>(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY));
  const char* nick = g_enum_get_value(enum_class, category)->value_nick;
  g_type_class_unref(enum_class);
  return nick;
}

}  // namespace

AppIndicator* new_indicator(const std::string& id, const std::string& icon_dir,
                            const std::string& menu_path, GtkMenu* menu, GtkMenu* stand_in,
                            std::function<void()> prepare) {
  auto* indicator = APP_INDICATOR(
      g_object_new(brumeau_indicator_get_type(), "id", id.c_str(), "category",
                   category_nick(APP_INDICATOR_CATEGORY_APPLICATION_STATUS), "icon-name",
                   "brumeau-tray", "icon-theme-path", icon_dir.c_str(), nullptr));
  // The indicator holds a reference on the menu, dropped when the indicator is finalized.
  g_object_set_data_full(G_OBJECT(indicator), TRAY_MENU_KEY, g_object_ref(menu), g_object_unref);
  // The callback is moved to the heap and deleted together with the indicator.
  g_object_set_data_full(
      G_OBJECT(indicator), PREPARE_KEY, new std::function<void()>(std::move(prepare)),
      +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  // Built with "dbus-object" set to `menu_path`, which runs brumeau_menu_path_set_property. The
  // local reference is released when `server` goes out of scope.
  util::GPtr<GObject> server(G_OBJECT(g_object_new(
      brumeau_menu_path_get_type(), DBUSMENU_SERVER_PROP_DBUS_OBJECT, menu_path.c_str(), nullptr)));
  g_object_set(indicator, "dbus-menu-server", server.get(), nullptr);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(indicator, stand_in);
  return indicator;
}

}  // namespace brumeau::webshell
