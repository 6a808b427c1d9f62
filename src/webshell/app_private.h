#pragma once
// What the files of App share among themselves and nothing else includes: GObject handles, the
// window record and the signal trampolines.
#include <chrono>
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
  App* app = nullptr;
  WindowConfig config;
  GtkWidget* window = nullptr;  // a toplevel: GTK owns it until it is destroyed
  WebKitWebView* view = nullptr;
  GObjectPtr<WebKitUserContentManager> content;
  gulong destroy_handler = 0;
  gulong terminated_handler = 0;
  gulong load_handler = 0;
  // The wait before the page is loaded again after its web process died; 0 when none runs. It
  // goes with the window.
  guint reload_source = 0;
  // When the page was loaded again, oldest first; no more than the policy's limit are kept.
  std::deque<std::chrono::steady_clock::time_point> reloads;
  bool reload_given_up = false;

  Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window() {
    if (reload_source != 0) g_source_remove(reload_source);
  }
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
  // The page's web process died and the page is not loaded again yet: nothing is queued for it.
  bool page_gone = false;
  // Counts the deaths of the page's web process. The end of a call handed to a process that has
  // died since says nothing about what the page loaded after it has taken.
  std::uint64_t page_generation = 0;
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
      app->release_window(*w);
      app->close_event_lane(w->view);
      return true;
    });
  }
  // The view's signals carry its window, which disconnects them before it goes.
  static void web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                     gpointer data) {
    auto* window = static_cast<App::Window*>(data);
    window->app->page_lost(*window, reason);
  }
  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_STARTED) return;
    auto* window = static_cast<App::Window*>(data);
    window->app->page_loading(*window);
  }
  static gboolean reload_due(gpointer data) {
    auto* window = static_cast<App::Window*>(data);
    window->reload_source = 0;
    window->app->reload_page(*window);
    return G_SOURCE_REMOVE;
  }
};

}  // namespace brumeau::webshell
