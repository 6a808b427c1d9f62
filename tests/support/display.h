#pragma once
// Window tests: a virtual display of the test's own, a private session bus, and a harness around
// the real App (GTK 3 + WebKitGTK) to load a page, run the main loop, evaluate JavaScript in the
// page and take snapshots.
//
// Typical use:
//
//   TEST(Page, Draws) {
//     brumeau::test::WindowHarness h;                  // Xvfb + bus + GTK, the real configuration
//     ASSERT_TRUE(h.wait_loaded());                     // the page "overlay" finished loading
//     auto ready = h.call("return typeof window.brumeau;");  // body of an async function
//     auto shot = h.snapshot();                         // pixels with a transparent background
//     EXPECT_EQ(shot->alpha(0, 0), 0);
//   }
//
// Each gtest case runs in a process of its own under ctest; the display, the bus and GTK are
// started on first use (never at static initialisation, so listing tests starts nothing) and kept
// for the rest of the process, as GTK cannot move to another display.
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/bus.h"
#include "support/temp.h"
#include "util/process.h"
#include "webshell/app.h"

// Xlib's Display, without pulling Xlib's macros into every test.
struct _XDisplay;

namespace brumeau::test {

using namespace std::chrono_literals;

// An X server of the test's own on a display number it picks itself and reports through
// `-displayfd`; ended in the destructor, and with the test process should that die first.
class DisplayServer {
 public:
  ~DisplayServer();
  DisplayServer(const DisplayServer&) = delete;
  DisplayServer& operator=(const DisplayServer&) = delete;
  // ":N"
  const std::string& display() const { return display_; }

 protected:
  DisplayServer() = default;
  // Runs `argv` with `-displayfd <fd>` added and waits until the server gives its number.
  void start(std::vector<std::string> argv);
  void stop();

 private:
  std::optional<Child> server_;
  std::string display_;
};

// `Xvfb -displayfd <fd> -screen 0 <screen> -nolisten tcp`; `screen` is WIDTHxHEIGHTxDEPTH.
class Xvfb : public DisplayServer {
 public:
  explicit Xvfb(const std::string& screen = "1920x1080x24");
};

// Xorg with the dummy video driver and a screen of `width` x `height`, on which xrandr can lay
// out several real monitors (Xvfb keeps one whatever it is told). Xorg runs this way as root
// only; its configuration and its log stay in a folder of the server's own.
class DummyXorg : public DisplayServer {
 public:
  DummyXorg(int width, int height);
  ~DummyXorg();
  // The server's log, for a test that wants to say why something failed.
  std::string log() const;

 private:
  TempDir files_;
};

// The process-wide display session: Xvfb, a private session bus, DISPLAY and
// DBUS_SESSION_BUS_ADDRESS set, GTK initialised on the calling thread (the main thread).
// Started on the first call.
struct DisplaySession {
  Xvfb xvfb;
  PrivateBus bus;
  std::optional<ScopedEnv> display_env;
  std::optional<ScopedEnv> bus_env;
  std::optional<ScopedEnv> a11y_env;
};
DisplaySession& display_session();

// Starts openbox on the session's display (once) and waits until it manages the screen. Needed
// only where a test wants the window manager's view of a window.
bool start_window_manager(std::chrono::milliseconds limit = 10s);

// Whether a window manager has taken the screen (it sets _NET_SUPPORTING_WM_CHECK on the root).
bool window_manager_runs(::_XDisplay* x);
// The same through a connection of its own to `display`.
bool window_manager_runs(const std::string& display);

// Iterates the default main context until `done` holds or `limit` passes; returns `done()`.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
// Iterates the default main context for `span`.
void run_for(std::chrono::milliseconds span);

// Straight (not premultiplied) RGBA pixels, rows top to bottom.
struct Snapshot {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  std::uint8_t alpha(int x, int y) const {
    return rgba[(static_cast<size_t>(y) * width + x) * 4 + 3];
  }
  const std::uint8_t* pixel(int x, int y) const {
    return &rgba[(static_cast<size_t>(y) * width + x) * 4];
  }
  // Pixels whose alpha is above `threshold`.
  size_t opaque_count(std::uint8_t threshold = 0) const;
  bool save_png(const std::filesystem::path& path) const;
};

// A test page served by the App under its scheme: "/index.html" with `body_html` in its body and,
// as the module "/ipc.js", the real page-side interface (page/src/ipc.js), published as
// window.ipc = {invoke, listen}. `extra` adds or replaces files.
webshell::AppConfig test_page_config(const std::string& body_html = "",
                                     std::map<std::string, std::string, std::less<>> extra = {});

class WindowHarness {
 public:
  // The real built-in configuration (build_app_context), no command handler, no setup step.
  WindowHarness();
  // Any configuration; `handler` takes the page's commands, `setup` runs once after the windows.
  explicit WindowHarness(webshell::AppConfig config, webshell::CommandHandler handler = {},
                         webshell::SetupHook setup = {});
  ~WindowHarness();
  WindowHarness(const WindowHarness&) = delete;
  WindowHarness& operator=(const WindowHarness&) = delete;

  webshell::App& app() { return *app_; }
  WebKitWebView* view(std::string_view label = "overlay") { return app_->web_view(label); }
  GtkWindow* window(std::string_view label = "overlay") { return app_->window(label); }

  // Waits until the window's page has finished loading; false on a failed load or time-out.
  bool wait_loaded(std::string_view label = "overlay", std::chrono::milliseconds limit = 30s);
  // The URI and error text of the last failed load, if any.
  std::optional<std::string> load_error() const { return load_error_; }

  // Evaluates the JavaScript expression `script` in the page; its value as JSON (undefined gives
  // null), or the exception's text.
  std::expected<webshell::Json, std::string> evaluate(const std::string& script,
                                                      std::string_view label = "overlay",
                                                      std::chrono::milliseconds limit = 10s);
  // Runs `body` as the body of an async function in the page (so it may `await` and must
  // `return`); the settled value as JSON, or the rejection's text.
  std::expected<webshell::Json, std::string> call(const std::string& body,
                                                  std::string_view label = "overlay",
                                                  std::chrono::milliseconds limit = 10s);
  // Waits until the JavaScript expression `condition` is truthy in the page.
  bool wait_for_js(const std::string& condition, std::chrono::milliseconds limit = 10s,
                   std::string_view label = "overlay");

  // The visible part of the web view with a transparent background.
  std::expected<Snapshot, std::string> snapshot(std::string_view label = "overlay",
                                                std::chrono::milliseconds limit = 10s);

 private:
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer);
  void watch_loads();

  std::unique_ptr<webshell::App> app_;
  std::map<WebKitWebView*, bool> loaded_;
  std::optional<std::string> load_error_;
};

}  // namespace brumeau::test
