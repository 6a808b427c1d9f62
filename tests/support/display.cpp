/*
 * Brings up the tests' X display and drives the page through its main loop. DisplayServer::start
 * launches an X server with -displayfd and reads its display number from a pipe; Xvfb and
 * DummyXorg call it from their constructors. display_session builds one process-wide
 * DisplaySession on its first call, points DISPLAY and the bus address at it, initialises GTK and
 * registers end_session at exit. run_until iterates the default GLib context until a condition
 * holds. The harness's evaluate, call and snapshot start a WebKit request with a heap record, and
 * run_until waits until the callback marks that record done.
 */
#include "support/display.h"

#include <fcntl.h>
#include <gdk/gdkx.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <stdexcept>
#include <thread>

#include "startup.h"
#include "support/desktop.h"

namespace brumeau::test {

// --- X servers

void DisplayServer::start(std::vector<std::string> argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Only the write end goes to the server, which writes its display number there once ready.
  fcntl(fds[1], F_SETFD, 0);
  // Copied before argv grows, for the error messages below.
  std::string program = argv.front();
  // Appended last, so a spawn gets e.g. {"Xvfb", ..., "tcp", "-displayfd", "7"} when the write end
  // is descriptor 7.
  argv.push_back("-displayfd");
  argv.push_back(std::to_string(fds[1]));
  auto child = Child::spawn(quiet_helper(argv));
  // Once the server is the only writer, a server that exits gives end-of-file on the read end, so
  // the loop below stops then instead of waiting out the 60 s.
  close(fds[1]);
  if (!child) {
    close(fds[0]);
    throw std::runtime_error("cannot start " + program);
  }
  // Held before the wait: should start throw below, the already built DisplayServer base still
  // runs its destructor, which kills and reaps the server.
  server_.emplace(std::move(*child));
  std::string number;
  // Generous: a loaded machine may take a while to bring up a full server.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // The server writes its number and a newline, maybe in pieces ("9", then "9\n"). The loop ends
  // on that newline, the deadline, a failed or timed-out poll, or end-of-file.
  while (number.empty() || number.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Recomputed on each pass, so all the reads together stay within the one 60 s deadline.
    if (left.count() <= 0) break;
    pollfd pfd{fds[0], POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[32];
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
  // Nothing came before the deadline or end-of-file; the child is still held and the destructor
  // ends it.
  if (number.empty()) throw std::runtime_error(program + " did not report its display");
  display_ = ":" + number;
}

DisplayServer::~DisplayServer() { stop(); }

// SIGTERM, then a wait that reaps the server. The reset makes a second call do nothing, so
// DummyXorg's destructor and the base's can both call it.
void DisplayServer::stop() {
  if (server_) {
    server_->kill(SIGTERM);
    (void)server_->wait();
    server_.reset();
  }
}

// Without -noreset the server resets whenever its last client goes, and refuses the clients that
// connect meanwhile: a window manager started just after a probe's connection closed can fail so.
Xvfb::Xvfb(const std::string& screen) {
  start({"Xvfb", "-screen", "0", screen, "-noreset", "-nolisten", "tcp"});
}

DummyXorg::DummyXorg(int width, int height) {
  // No input devices of its own: the tests move the pointer and type through XTEST.
  write_file(files_.path() / "xorg.conf",
             "Section \"ServerFlags\"\n"
             "  Option \"AutoAddDevices\" \"false\"\n"
             "  Option \"AutoEnableDevices\" \"false\"\n"
             "  Option \"DontVTSwitch\" \"true\"\n"
             "EndSection\n"
             "Section \"Device\"\n"
             "  Identifier \"dummy\"\n"
             "  Driver \"dummy\"\n"
             "  VideoRam 65536\n"
             "EndSection\n"
             "Section \"Monitor\"\n"
             "  Identifier \"monitor\"\n"
             "  HorizSync 5.0-1000.0\n"
             "  VertRefresh 5.0-200.0\n"
             "EndSection\n"
             "Section \"Screen\"\n"
             "  Identifier \"screen\"\n"
             "  Device \"dummy\"\n"
             "  Monitor \"monitor\"\n"
             "  DefaultDepth 24\n"
             "  SubSection \"Display\"\n"
             "    Depth 24\n"
             "    Virtual " +
                 std::to_string(width) + " " + std::to_string(height) +
                 "\n"
                 "  EndSubSection\n"
                 "EndSection\n");
  // start throws only runtime_error, which is caught to add the server's log.
  try {
    start({"Xorg", "-config", (files_.path() / "xorg.conf").string(), "-logfile",
           (files_.path() / "Xorg.log").string(), "-noreset", "-nolisten", "tcp"});
  } catch (const std::runtime_error& error) {
    // The server says why in its log only.
    throw std::runtime_error(std::string(error.what()) + "\n" + log());
  }
}

// Ended before its folder goes.
DummyXorg::~DummyXorg() { stop(); }

std::string DummyXorg::log() const {
  std::error_code ec;
  // The error_code form does not throw; a server that died before creating its log gives an empty
  // text.
  if (!std::filesystem::exists(files_.path() / "Xorg.log", ec)) return {};
  return read_file(files_.path() / "Xorg.log");
}

// --- Session

namespace {
// Both live until end_session runs at exit; nothing else resets them.
std::unique_ptr<DisplaySession> SESSION;
std::optional<Child> WINDOW_MANAGER;

// The window manager is killed and reaped before SESSION goes. Resetting SESSION destroys its
// members in reverse order: the environment holders, then the bus, then Xvfb.
void end_session() {
  if (WINDOW_MANAGER) {
    WINDOW_MANAGER->kill(SIGTERM);
    (void)WINDOW_MANAGER->wait();
    WINDOW_MANAGER.reset();
  }
  SESSION.reset();
}
}  // namespace

DisplaySession& display_session() {
  // Every later call returns the same session, whatever display or bus it holds.
  if (SESSION) return *SESSION;
  SESSION = std::make_unique<DisplaySession>();
  // Set before gtk_init_check, which opens the display that DISPLAY names.
  SESSION->display_env.emplace("DISPLAY", SESSION->xvfb.display());
  SESSION->bus_env.emplace("DBUS_SESSION_BUS_ADDRESS", SESSION->bus.address());
  // No accessibility bus of the session's own: GTK would go looking for one.
  SESSION->a11y_env.emplace("NO_AT_BRIDGE", "1");
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("GTK cannot open the display");
  // The display's clients end before the server does.
  std::atexit(end_session);
  return *SESSION;
}

bool window_manager_runs(Display* x) {
  // Reads at most one 32-bit item of type WINDOW from the root window. A property of another type
  // comes back with no items and counts as absent, and the window it names is never checked.
  Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type;
  int format;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, False, XA_WINDOW, &type,
                                  &format, &items, &after, &data) == Success &&
               items == 1;
  // Xlib allocates data when it returns a value, so it is freed whatever the outcome.
  if (data) XFree(data);
  return found;
}

bool window_manager_runs(const std::string& display) {
  // A connection of its own that is closed at once. A display that cannot be opened counts as
  // having no window manager.
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return false;
  bool found = window_manager_runs(x);
  XCloseDisplay(x);
  return found;
}

bool start_window_manager(std::chrono::milliseconds limit) {
  // Ensures that GTK and its default display exist, so the check below reuses GTK's own Xlib
  // connection.
  display_session();
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  auto managed = [&] { return window_manager_runs(x); };
  // openbox is spawned at most once per process; a later call only waits. A failed spawn leaves
  // WINDOW_MANAGER empty, so the next call tries again.
  if (!WINDOW_MANAGER) {
    auto child = Child::spawn(quiet_helper({"openbox", "--sm-disable"}));
    if (!child) return false;
    WINDOW_MANAGER.emplace(std::move(*child));
  }
  return run_until(managed, limit);
}

// done is tested before any iteration, so a condition that already holds returns at once without
// running the loop.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // A tick, so that a blocking iteration wakes up to look at the condition and the clock.
  guint tick = g_timeout_add(
      5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool result = done();
  while (!result && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    result = done();
  }
  // Removed so it stops firing between calls.
  g_source_remove(tick);
  return result;
}

void run_for(std::chrono::milliseconds span) {
  // done never holds, so the whole span runs; the false result carries nothing.
  run_until([] { return false; }, span);
}

// --- Snapshot

size_t Snapshot::opaque_count(std::uint8_t threshold) const {
  // Alpha is byte 3 of each 4-byte pixel: indices 3, 7, 11 and so on. The default threshold of 0
  // counts every pixel with any alpha.
  size_t count = 0;
  for (size_t i = 3; i < rgba.size(); i += 4)
    if (rgba[i] > threshold) ++count;
  return count;
}

bool Snapshot::save_png(const std::filesystem::path& path) const {
  // g_bytes_new copies the pixels. The pixbuf keeps its own reference to the bytes, so the unref
  // below does not free them. The row stride of width * 4 matches the packed layout of rgba.
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
  g_bytes_unref(bytes);
  bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved;
}

// --- Test page

webshell::AppConfig test_page_config(const std::string& body_html,
                                     std::map<std::string, std::string, std::less<>> extra) {
  // Keeps the real configuration's windows and other settings, but drops all its assets, so only
  // the test files are served.
  webshell::AppConfig config = build_app_context();
  config.assets.clear();
  // The transparent page background lets a snapshot show only what body_html draws. The module
  // script loads /ipc.js and exposes invoke and listen as window.ipc.
  config.assets["/index.html"] =
      "<!doctype html><html><head><meta charset=\"UTF-8\">"
      "<style>html,body{margin:0;background:transparent}</style>"
      "<script type=\"module\" crossorigin>import {invoke, listen} from '/ipc.js';"
      "window.ipc = {invoke, listen};</script></head><body>" +
      body_html + "</body></html>";
  config.assets["/ipc.js"] =
      read_file(std::filesystem::path(BRUMEAU_SOURCE_DIR) / "page/src/ipc.js");
  // Applied last, so an entry here may replace "/index.html" or "/ipc.js" too.
  for (auto& [path, content] : extra) config.assets[path] = std::move(content);
  return config;
}

// --- Harness

WindowHarness::WindowHarness() : WindowHarness(build_app_context()) {}

WindowHarness::WindowHarness(webshell::AppConfig config, webshell::CommandHandler handler,
                             webshell::SetupHook setup) {
  // The display and GTK must exist before the App creates its windows.
  display_session();
  app_ = std::make_unique<webshell::App>(std::move(config));
  if (handler) app_->set_command_handler(std::move(handler));
  if (setup) app_->set_setup(std::move(setup));
  app_->start();
  // The loads have only been requested: nothing has run yet, so no load event is missed.
  watch_loads();
}

WindowHarness::~WindowHarness() {
  // The handlers carry this as their data, so they are cut before the views can outlive the
  // harness.
  for (auto& [view, done] : loaded_) g_signal_handlers_disconnect_by_data(view, this);
  app_.reset();
  // Let the web processes' goodbyes and pending idle work run before the next harness.
  run_for(50ms);
}

void WindowHarness::watch_loads() {
  for (const auto& window : app_->config().windows) {
    WebKitWebView* web_view = app_->web_view(window.label);
    if (!web_view) continue;
    loaded_[web_view] = false;
    g_signal_connect(web_view, "load-changed", G_CALLBACK(&WindowHarness::on_load_changed), this);
    g_signal_connect(web_view, "load-failed", G_CALLBACK(&WindowHarness::on_load_failed), this);
  }
}

void WindowHarness::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // Only WEBKIT_LOAD_FINISHED marks a view loaded; failures are recorded by on_load_failed.
  if (event == WEBKIT_LOAD_FINISHED) static_cast<WindowHarness*>(data)->loaded_[view] = true;
}

gboolean WindowHarness::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                       gpointer data) {
  static_cast<WindowHarness*>(data)->load_error_ =
      std::string(uri ? uri : "") + ": " + (error ? error->message : "failed");
  // FALSE lets the signal go on to the other handlers and WebKit's default one.
  return FALSE;
}

bool WindowHarness::wait_loaded(std::string_view label, std::chrono::milliseconds limit) {
  WebKitWebView* web_view = view(label);
  if (!web_view) return false;
  // operator[] adds an entry set to false for a view that was never watched. load_error_ is shared
  // by every view and never cleared, so once any window's load fails, each later call returns
  // false.
  return run_until([&] { return loaded_[web_view] || load_error_.has_value(); }, limit) &&
         !load_error_;
}

namespace {

// done is polled by run_until; value stays null JSON until the callback sets it.
struct JsResult {
  bool done = false;
  std::expected<webshell::Json, std::string> value = webshell::Json();
};

// A missing or undefined value is null, and so is a value with no JSON text. Parsing is told not
// to throw: text that does not parse is discarded and reported as an error.
std::expected<webshell::Json, std::string> json_of(JSCValue* value) {
  if (!value || jsc_value_is_undefined(value)) return webshell::Json();
  char* text = jsc_value_to_json(value, 0);
  if (!text) return webshell::Json();
  auto parsed = webshell::Json::parse(text, nullptr, false);
  g_free(text);
  if (parsed.is_discarded()) return std::unexpected("the result is not JSON");
  return parsed;
}

void evaluate_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* out = static_cast<JsResult*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // The exception's message becomes the error. done is set only after value, so the caller never
  // reads a half-set result.
  if (error) {
    out->value = std::unexpected(std::string(error->message));
    g_error_free(error);
  } else {
    out->value = json_of(value);
  }
  if (value) g_object_unref(value);
  out->done = true;
}

void call_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* out = static_cast<JsResult*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (error) {
    out->value = std::unexpected(std::string(error->message));
    g_error_free(error);
  } else {
    out->value = json_of(value);
  }
  if (value) g_object_unref(value);
  out->done = true;
}

}  // namespace

std::expected<webshell::Json, std::string> WindowHarness::evaluate(
    const std::string& script, std::string_view label, std::chrono::milliseconds limit) {
  WebKitWebView* web_view = view(label);
  if (!web_view) return std::unexpected("no web view " + std::string(label));
  // Shared with the callback, which may come after a time-out.
  auto* result = new JsResult();
  webkit_web_view_evaluate_javascript(web_view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      &evaluate_done, result);
  // On time-out the record is not deleted, since the callback may still write to it later.
  if (!run_until([&] { return result->done; }, limit)) return std::unexpected("timed out");
  auto value = std::move(result->value);
  delete result;
  return value;
}

std::expected<webshell::Json, std::string> WindowHarness::call(const std::string& body,
                                                               std::string_view label,
                                                               std::chrono::milliseconds limit) {
  WebKitWebView* web_view = view(label);
  if (!web_view) return std::unexpected("no web view " + std::string(label));
  auto* result = new JsResult();
  // No arguments, world or source URI. WebKit runs body as an async function and reports the
  // settled value through call_done.
  webkit_web_view_call_async_javascript_function(web_view, body.c_str(), -1, nullptr, nullptr,
                                                 nullptr, nullptr, &call_done, result);
  if (!run_until([&] { return result->done; }, limit)) return std::unexpected("timed out");
  auto value = std::move(result->value);
  delete result;
  return value;
}

bool WindowHarness::wait_for_js(const std::string& condition, std::chrono::milliseconds limit,
                                std::string_view label) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Each pass gets only the time that is left. The !! wrapper makes any truthy value compare
    // equal to true: "document.title" becomes "!!(document.title)", true once the title is
    // non-empty. An exception or a false value means another try after 20 ms.
    auto value = evaluate("!!(" + condition + ")", label, left);
    if (value && *value == true) return true;
    run_for(20ms);
  }
}

namespace {
struct SnapshotResult {
  bool done = false;
  std::expected<Snapshot, std::string> value = Snapshot();
};

void snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* out = static_cast<SnapshotResult*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // Set first but read only after this callback returns, since the caller checks it between
  // main-loop iterations.
  out->done = true;
  if (!surface) {
    out->value = std::unexpected(std::string(error ? error->message : "no snapshot"));
    if (error) g_error_free(error);
    return;
  }
  cairo_surface_flush(surface);
  Snapshot shot;
  shot.width = cairo_image_surface_get_width(surface);
  shot.height = cairo_image_surface_get_height(surface);
  // The stride can be larger than width * 4, so each row is found from the stride.
  int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data_ptr = cairo_image_surface_get_data(surface);
  shot.rgba.resize(static_cast<size_t>(shot.width) * shot.height * 4);
  for (int y = 0; y < shot.height; ++y) {
    const auto* row =
        reinterpret_cast<const std::uint32_t*>(data_ptr + static_cast<size_t>(y) * stride);
    for (int x = 0; x < shot.width; ++x) {
      // Read as one 32-bit word, so the shifts give A, R, G, B whatever the byte order.
      std::uint32_t argb = row[x];  // premultiplied, native endian
      std::uint8_t a = argb >> 24;
      std::uint8_t r = (argb >> 16) & 0xff, g = (argb >> 8) & 0xff, b = argb & 0xff;
      std::uint8_t* px = &shot.rgba[(static_cast<size_t>(y) * shot.width + x) * 4];
      // Undoes premultiplication. For a = 128 and r = 64, 64 * 255 / 128 gives 127; min caps any
      // result above 255. A pixel with alpha 0 keeps zero colour from resize.
      if (a) {
        px[0] = static_cast<std::uint8_t>(std::min(255, r * 255 / a));
        px[1] = static_cast<std::uint8_t>(std::min(255, g * 255 / a));
        px[2] = static_cast<std::uint8_t>(std::min(255, b * 255 / a));
      }
      px[3] = a;
    }
  }
  // The surface from the finish call belongs to the caller.
  cairo_surface_destroy(surface);
  out->value = std::move(shot);
}
}  // namespace

std::expected<Snapshot, std::string> WindowHarness::snapshot(std::string_view label,
                                                             std::chrono::milliseconds limit) {
  WebKitWebView* web_view = view(label);
  if (!web_view) return std::unexpected("no web view " + std::string(label));
  auto* result = new SnapshotResult();
  // Only the visible region, drawn without the view's background, so transparent parts keep alpha
  // 0.
  webkit_web_view_get_snapshot(web_view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr,
                               &snapshot_done, result);
  if (!run_until([&] { return result->done; }, limit)) return std::unexpected("timed out");
  auto value = std::move(result->value);
  delete result;
  return value;
}

}  // namespace brumeau::test
