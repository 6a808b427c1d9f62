#pragma once
// What the files of App share among themselves and nothing else includes: GObject handles, the
// window record and the signal trampolines.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "webshell/app.h"
#include "webshell/menu_gtk.h"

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

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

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
    std::erase_if(app->windows_, [widget](const auto& w) { return w->window == widget; });
  }
};

}  // namespace brumeau::webshell
