#pragma once
// What the stand-in's tests run on: a private X server with a window manager, a private session
// bus, and helpers that keep the GTK main loop turning while a test waits for something.
// GoogleTest comes before Xlib, whose macros (None, Bool, ...) would break its templates.
#include <gtest/gtest.h>

#include "support/bus.h"
#include "support/desktop.h"
#include "support/display.h"
#include "support/temp.h"
#include "util/process.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/bus.h"
#include "support/temp.h"
#include "util/process.h"

namespace brumeau::test::x11 {

using namespace std::chrono_literals;

inline constexpr int SCREEN_WIDTH = 1280;
inline constexpr int SCREEN_HEIGHT = 800;

// The screen of the stand-in's tests, one monitor.
inline std::string screen_geometry() {
  return std::to_string(SCREEN_WIDTH) + "x" + std::to_string(SCREEN_HEIGHT) + "x24";
}

// The top-level window titled `title` (inside its window manager's frame), or 0.
inline Window find_window(Display* x, Window parent, const std::string& title, int depth = 2) {
  Window root = 0, up = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(x, parent, &root, &up, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    char* name = nullptr;
    if (XFetchName(x, children[i], &name) && name != nullptr) {
      if (title == name) found = children[i];
      XFree(name);
    }
    if (found == 0 && depth > 0) found = find_window(x, children[i], title, depth - 1);
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Turns the default main context until `done` holds or the time is up; returns `done()`.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Keeps the main loop turning for a while (to see that nothing happens).
inline void pump_for(std::chrono::milliseconds span) {
  pump_until([] { return false; }, span);
}

// Runs `job` on a thread of its own while the main loop turns; returns its result.
template <typename F>
auto off_main(F job) -> decltype(job()) {
  using R = decltype(job());
  std::optional<R> result;
  std::atomic<bool> finished = false;
  std::thread worker([&] {
    result.emplace(job());
    finished = true;
  });
  pump_until([&] { return finished.load(); }, 60s);
  worker.join();
  return std::move(*result);
}

struct ReceivedSignal {
  std::string member;
  std::string body;  // g_variant_print of the body, e.g. "(100, 200)"
};

// A client of the stand-in over the private bus: async calls, and a record of every signal sent
// by the owner of org.corvane.Brumeau. Callbacks run on the main context, as the loop turns.
class Client {
 public:
  explicit Client(PrivateBus& bus) : Client(bus.connection()) {}
  // On a connection of the caller's own, so with a unique name of its own on the bus.
  explicit Client(GDBusConnection* connection) : connection_(connection) {
    subscription_ = g_dbus_connection_signal_subscribe(
        connection_, "org.corvane.Brumeau", "org.corvane.Brumeau", nullptr, "/org/corvane/Brumeau",
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Client::on_signal, this, nullptr);
  }
  ~Client() { g_dbus_connection_signal_unsubscribe(connection_, subscription_); }

  struct Reply {
    std::string value;  // printed reply body; empty on error
    std::string error;  // the error's D-Bus name and message
    bool ok() const { return error.empty(); }
  };

  Reply call(const char* method, GVariant* args = nullptr) {
    struct State {
      bool done = false;
      Reply reply;
    } state;
    g_dbus_connection_call(
        connection_, "org.corvane.Brumeau", "/org/corvane/Brumeau", "org.corvane.Brumeau", method,
        args, nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* s = static_cast<State*>(data);
          GError* error = nullptr;
          GVariant* value =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (value != nullptr) {
            gchar* text = g_variant_print(value, FALSE);
            s->reply.value = text;
            g_free(text);
            g_variant_unref(value);
          } else {
            gchar* name = g_dbus_error_get_remote_error(error);
            g_dbus_error_strip_remote_error(error);
            s->reply.error = std::string(name ? name : "?") + ": " + error->message;
            g_free(name);
            g_error_free(error);
          }
          s->done = true;
        },
        &state);
    pump_until([&] { return state.done; }, 30s);
    if (!state.done) state.reply.error = "no reply";
    return state.reply;
  }

  // The next signal called `member` not taken yet (others stay queued), or nullopt.
  std::optional<std::string> next(const std::string& member,
                                  std::chrono::milliseconds limit = 10s) {
    std::optional<std::string> found;
    pump_until(
        [&] {
          for (auto it = received_.begin(); it != received_.end(); ++it)
            if (it->member == member) {
              found = it->body;
              received_.erase(it);
              return true;
            }
          return false;
        },
        limit);
    return found;
  }
  std::deque<ReceivedSignal>& received() { return received_; }

 private:
  static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char* member,
                        GVariant* body, gpointer self) {
    gchar* text = g_variant_print(body, FALSE);
    static_cast<Client*>(self)->received_.push_back({member, text});
    g_free(text);
  }
  GDBusConnection* connection_;
  guint subscription_ = 0;
  std::deque<ReceivedSignal> received_;
};

// A plain X window of the test's own, on a connection of its own.
class TestWindow {
 public:
  TestWindow(Display* x, int left, int top, int width, int height, unsigned long background,
             bool override_redirect, const std::string& title = {})
      : x_(x) {
    XSetWindowAttributes attributes{};
    attributes.background_pixel = background;
    attributes.override_redirect = override_redirect ? True : False;
    window_ = XCreateWindow(x, DefaultRootWindow(x), left, top, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
    if (!title.empty()) {
      XStoreName(x, window_, title.c_str());
      XChangeProperty(x, window_, XInternAtom(x, "_NET_WM_NAME", False),
                      XInternAtom(x, "UTF8_STRING", False), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(title.data()),
                      static_cast<int>(title.size()));
    }
    if (!override_redirect) {
      // Like the program's overlay: no frame, so the window's corner is where it is placed.
      long motif[5] = {2 /* decorations field */, 0, 0, 0, 0};
      Atom motif_hints = XInternAtom(x, "_MOTIF_WM_HINTS", False);
      XChangeProperty(x, window_, motif_hints, motif_hints, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(motif), 5);
    }
    XSizeHints hints{};
    hints.flags = USPosition;
    hints.x = left;
    hints.y = top;
    XSetWMNormalHints(x, window_, &hints);
    XMapRaised(x, window_);
    XSync(x, False);
  }
  ~TestWindow() { destroy(); }
  void destroy() {
    if (window_ != 0) {
      XDestroyWindow(x_, window_);
      XSync(x_, False);
      window_ = 0;
    }
  }
  Window id() const { return window_; }
  // Where the window's top-left corner is on the screen.
  std::pair<int, int> origin() const {
    int rx = 0, ry = 0;
    Window child = 0;
    XTranslateCoordinates(x_, window_, DefaultRootWindow(x_), 0, 0, &rx, &ry, &child);
    return {rx, ry};
  }
  bool viewable() const {
    XWindowAttributes a;
    return XGetWindowAttributes(x_, window_, &a) && a.map_state == IsViewable;
  }

 private:
  Display* x_;
  Window window_ = 0;
};

}  // namespace brumeau::test::x11
