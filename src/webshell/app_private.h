#pragma once
// What the files of App share among themselves and nothing else includes: GObject handles, the
// window record and the signal trampolines.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "util/glib_ptr.h"
#include "webshell/app.h"
#include "webshell/tray/menu_gtk.h"

namespace brumeau::webshell {

// GObject references held by the shell. The shell releases them on the main thread only.
template <typename T>
using GObjectPtr = util::GPtr<T>;

using ErrorPtr = util::GPtr<GError>;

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
struct PageCall {
  std::shared_ptr<GVariant> arguments;  // null until built
  std::string_view body;
  // What makes the payload of an event built only when it is handed: one that gives way to a
  // newer one before that never makes it.
  std::function<Json()> make_payload;
};

struct PageEvent {
  std::string name;
  std::shared_ptr<PageCall> call;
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
  static void composited_changed(GdkScreen*, gpointer data) {
    static_cast<App*>(data)->compositing_changed();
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

}  // namespace brumeau::webshell
