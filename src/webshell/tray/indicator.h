#pragma once
// The tray icon's indicator, with the tray menu published by the shell itself.
#include <gtk/gtk.h>

#include <functional>
#include <string>

typedef struct _AppIndicator AppIndicator;

namespace brumeau::webshell {

// A new indicator `id` drawn from the icon "brumeau-tray" in `icon_dir`, whose menu is the
// dbusmenu object at `menu_path` on the session connection. The indicator library only registers
// an icon that has a GTK menu, and publishes that menu through its own bridge, whose cost grows
// with the square of a submenu's items; it is handed `stand_in`, an empty menu, and tells hosts
// to read `menu_path` instead. Where no StatusNotifier host runs and the library falls back to
// an old-style tray icon, a click opens `menu`, after `prepare` has brought it up to date.
AppIndicator* new_indicator(const std::string& id, const std::string& icon_dir,
                            const std::string& menu_path, GtkMenu* menu, GtkMenu* stand_in,
                            std::function<void()> prepare);

}  // namespace brumeau::webshell
