#pragma once
// What the files of App share among themselves and nothing else includes: GObject handles, the
// window record, the signal trampolines and the GTK menu entry behind MenuItemPtr.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "dbus/dbus.h"
#include "webshell/app.h"

namespace brumeau::webshell {

// GObject references held by the shell. The shell releases them on the main thread only.
template <typename T>
struct GObjectUnref {
  void operator()(T* object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

// The program's one owned GError.
using ErrorPtr = dbus::ErrorPtr;

GObjectPtr<GdkPixbuf> pixbuf_from(const Icon& icon);

inline bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

struct App::Window {
  WindowConfig config;
  GtkWidget* window = nullptr;  // a toplevel: GTK owns it until it is destroyed
  WebKitWebView* view = nullptr;
  GObjectPtr<WebKitUserContentManager> content;
  gulong destroy_handler = 0;
};

// An event on its way to the pages: the page's entry point called with the event's arguments,
// which every page's lane shares.
struct PageEvent {
  std::string name;
  std::shared_ptr<GVariant> arguments;
  std::string_view body;
  bool newest_only = false;
};

// What one web view has yet to get, in order. The page runs the calls it is handed one after the
// other, so while it has not taken an event of which only the newest counts, what follows
// waits here, where a newer one can still replace it, rather than in the web process.
struct App::EventLane {
  std::string label;
  WebKitWebView* view;  // used on the main thread only
  std::deque<PageEvent> waiting;
  bool page_busy = false;  // the page has been handed such an event and has not yet taken it
};

// Signal trampolines with access to App's private members.
struct AppCallbacks {
  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<App*>(data)->serve_asset(request);
  }
  static gboolean message(WebKitUserContentManager* manager, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer data) {
    auto* app = static_cast<App*>(data);
    for (auto& window : app->windows_) {
      if (window->content.get() == manager) {
        app->receive_message(window->view, value, reply);
        return TRUE;
      }
    }
    webkit_script_message_reply_return_error_message(reply, "no such web view");
    return TRUE;
  }
  static void destroyed(GtkWidget* widget, gpointer data) {
    auto* app = static_cast<App*>(data);
    std::erase_if(app->windows_, [app, widget](const auto& w) {
      if (w->window != widget) return false;
      app->close_event_lane(w->view);
      return true;
    });
  }
};

class GtkMenuEntry : public MenuItem {
 public:
  GtkMenuEntry(std::string id, GtkWidget* widget, bool check)
      : id_(std::move(id)),
        widget_(GTK_WIDGET(g_object_ref_sink(widget))),
        check_(check),
        menu_id_(next_menu_id()) {}
  ~GtkMenuEntry() override {
    if (submenu_) g_object_unref(submenu_);
    g_object_unref(widget_);
  }
  const std::string& id() const override { return id_; }
  // The item's number in the menu published over D-Bus; 0 is the menu itself.
  std::int32_t menu_id() const { return menu_id_; }
  GtkWidget* widget() const { return widget_; }
  bool check() const { return check_; }
  GtkMenu* submenu() const { return submenu_; }
  void set_submenu(GtkMenu* menu) {
    submenu_ = GTK_MENU(g_object_ref_sink(menu));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget_), GTK_WIDGET(submenu_));
  }
  // A submenu's items, in order. A double-ended queue: a submenu is emptied from the front.
  std::deque<MenuItemPtr>& children() { return children_; }
  const std::deque<MenuItemPtr>& children() const { return children_; }
  gulong activate_handler = 0;
  // Whether the item is in a menu of the shell's. Hosts read the menu from the shell's items; the
  // GTK menu behind a submenu is brought up to date only when it is about to be shown (see
  // App::sync_tray_menu), since GTK appends to a menu in time proportional to its length. Until
  // then a GTK menu may still hold a widget whose item left it.
  bool in_menu = false;
  // Takes the widget out of the GTK menu that may still hold it, before it goes into another.
  void detach_widget() {
    if (GtkWidget* parent = gtk_widget_get_parent(widget_))
      gtk_container_remove(GTK_CONTAINER(parent), widget_);
  }
  bool gtk_stale = false;

 private:
  std::string id_;
  GtkWidget* widget_;
  bool check_;
  GtkMenu* submenu_ = nullptr;
  std::deque<MenuItemPtr> children_;
  std::int32_t menu_id_;

  // Menu items are made on the main thread only. The numbers go round after 2^31 items.
  static std::int32_t next_menu_id() {
    static std::int32_t last = 0;
    last = last == INT32_MAX ? 1 : last + 1;
    return last;
  }
};

std::expected<std::shared_ptr<GtkMenuEntry>, std::string> entry_of(const MenuItemPtr& item);

}  // namespace brumeau::webshell
