// Two monitors side by side, the whole road: Xorg's dummy driver with two real monitors laid out
// by xrandr, openbox, the X11 stand-in as its executable, the program itself, and the `claude`
// stand-in answering with a point. The question is asked from the right monitor, through the
// stand-in's shortcut and prompt, as a user would.
// GoogleTest before Xlib, whose macros (None, Bool, ...) would break its templates.
#include <gtest/gtest.h>

#include "support/bus.h"
#include "support/display.h"
#include "support/program.h"
#include "support/temp.h"
#include "util/process.h"
#include "webshell/shell.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "shell_x11_harness.h"

namespace brumeau::test::x11 {
namespace {

constexpr int MONITOR_WIDTH = 1280;
constexpr int MONITOR_HEIGHT = 960;
// The right monitor, as the stand-in reports it.
const std::array<int, 4> RIGHT = {MONITOR_WIDTH, 0, MONITOR_WIDTH, MONITOR_HEIGHT};

// The model points at (60, 500) of the right monitor's screenshot: near that monitor's left edge,
// where a bubble placed for the wrong monitor would reach over onto the left one.
constexpr const char* ANSWER =
    "{\"type\":\"stream_event\",\"event\":{\"delta\":{\"text\":\"Clique sur Envoyer\"}}}\n"
    "{\"type\":\"result\",\"is_error\":false,\"result\":"
    "\"Clique sur le bouton Envoyer, juste ici. [POINT:60,500:Envoyer]\"}\n";
// Where the page puts the ghost for it: the point on the screen (1280 + 60, 500), then 46 px right
// and 52 px up; the overlay window keeps the ghost at its (450, 240).
constexpr int GHOST_X = 1280 + 60 + 46, GHOST_Y = 500 - 52;
constexpr int WINDOW_X = GHOST_X - 450, WINDOW_Y = GHOST_Y - 240;

void run_or_fail(std::vector<std::string> argv) {
  SpawnOptions options;
  options.argv = std::move(argv);
  options.pipe_stderr = true;
  auto done = run_process(options);
  ASSERT_TRUE(done.has_value()) << options.argv[0] << " did not run";
  ASSERT_EQ(done->status, 0) << options.argv[0] << " failed: " << done->err;
}

bool viewable(Display* x, Window window) {
  XWindowAttributes a;
  return window != 0 && XGetWindowAttributes(x, window, &a) && a.map_state == IsViewable;
}

std::pair<int, int> origin(Display* x, Window window) {
  int rx = 0, ry = 0;
  Window child = 0;
  XTranslateCoordinates(x, window, DefaultRootWindow(x), 0, 0, &rx, &ry, &child);
  return {rx, ry};
}

// Waits for a mapped window titled `title`.
Window wait_mapped(Display* x, const std::string& title, std::chrono::milliseconds limit) {
  Window found = 0;
  pump_until(
      [&] {
        found = find_window(x, DefaultRootWindow(x), title);
        return viewable(x, found);
      },
      limit);
  return viewable(x, found) ? found : 0;
}

// Whether the X server sends the keyboard to `window` or to a window inside it.
bool has_focus(Display* x, Window window) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(x, &focus, &revert);
  for (int depth = 0; focus != 0 && focus != PointerRoot && depth < 4; ++depth) {
    if (focus == window) return true;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(x, focus, &root, &parent, &children, &count)) return false;
    if (children != nullptr) XFree(children);
    focus = parent;
  }
  return false;
}

struct Rgb {
  int r, g, b;
};

// The whole screen as the X server has it (no compositor: windows' own pixels).
struct Screen {
  GdkPixbuf* image = nullptr;
  explicit Screen(Display* x) {
    int w = DisplayWidth(x, DefaultScreen(x)), h = DisplayHeight(x, DefaultScreen(x));
    XImage* shot = XGetImage(x, DefaultRootWindow(x), 0, 0, static_cast<unsigned>(w),
                             static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (shot == nullptr) return;
    image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
    for (int y = 0; y < h; ++y)
      for (int col = 0; col < w; ++col) {
        unsigned long p = XGetPixel(shot, col, y);
        guchar* out = gdk_pixbuf_get_pixels(image) + y * gdk_pixbuf_get_rowstride(image) + col * 3;
        out[0] = static_cast<guchar>((p >> 16) & 0xff);
        out[1] = static_cast<guchar>((p >> 8) & 0xff);
        out[2] = static_cast<guchar>(p & 0xff);
      }
    XDestroyImage(shot);
  }
  ~Screen() {
    if (image != nullptr) g_object_unref(image);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
};

Rgb pixel(GdkPixbuf* image, int x, int y) {
  const guchar* p = gdk_pixbuf_get_pixels(image) + y * gdk_pixbuf_get_rowstride(image) +
                    x * gdk_pixbuf_get_n_channels(image);
  return {p[0], p[1], p[2]};
}

bool near(Rgb got, Rgb want, int tolerance) {
  return std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
         std::abs(got.b - want.b) <= tolerance;
}

// The box around every pixel of the bubble's own colour (#f4f1ff), or nothing.
struct Box {
  int left = INT32_MAX, top = INT32_MAX, right = INT32_MIN, bottom = INT32_MIN;
  long count = 0;
};
Box bubble_pixels(GdkPixbuf* image) {
  Box box;
  for (int y = 0; y < gdk_pixbuf_get_height(image); ++y)
    for (int x = 0; x < gdk_pixbuf_get_width(image); ++x)
      if (near(pixel(image, x, y), {0xf4, 0xf1, 0xff}, 2)) {
        box.left = std::min(box.left, x);
        box.right = std::max(box.right, x);
        box.top = std::min(box.top, y);
        box.bottom = std::max(box.bottom, y);
        ++box.count;
      }
  return box;
}

TEST(ShellX11TwoMonitors, AQuestionFromTheRightMonitorIsAnsweredOnTheRightMonitor) {
  const char* brumeau = std::getenv("BRUMEAU_BINARY");
  if (brumeau == nullptr) GTEST_SKIP() << "BRUMEAU_BINARY is not set";
  if (geteuid() != 0) GTEST_SKIP() << "Xorg with the dummy driver runs as root only";
  DummyXorg server(2 * MONITOR_WIDTH, 1024);
  ScopedEnv display_env("DISPLAY", server.display());
  std::string mode = std::to_string(MONITOR_WIDTH) + "x" + std::to_string(MONITOR_HEIGHT);
  ASSERT_NO_FATAL_FAILURE(run_or_fail({"xrandr", "--addmode", "DUMMY1", mode}));
  ASSERT_NO_FATAL_FAILURE(
      run_or_fail({"xrandr", "--output", "DUMMY0", "--mode", mode, "--pos", "0x0", "--output",
                   "DUMMY1", "--mode", mode, "--pos", std::to_string(MONITOR_WIDTH) + "x0"}));
  // Closed after the test's own windows, which are declared below it.
  std::unique_ptr<Display, decltype(&XCloseDisplay)> connection(
      XOpenDisplay(server.display().c_str()), &XCloseDisplay);
  ASSERT_NE(connection, nullptr);
  Display* x = connection.get();
  // Windows come and go while the tree is walked; a vanished one is simply not it.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Openbox wm(server.display());
  PrivateBus bus;
  TempDir home, runtime, record;

  // Colour marks low on each monitor, clear of the ghost's road, to tell the captures apart.
  TestWindow left_mark(x, 100, 800, 200, 100, 0xff0000, true);
  TestWindow right_mark(x, 2300, 800, 200, 100, 0x0000ff, true);

  std::filesystem::create_directories(home.path() / ".local/bin");
  std::filesystem::copy_file(std::filesystem::path(BRUMEAU_FAKES_DIR) / "claude",
                             home.path() / ".local/bin/claude");
  write_file(record.path() / "answer", ANSWER);

  const char* path = std::getenv("PATH");
  auto env = program_environment(
      {server.display(), bus.address(), home.path(), runtime.path()}, {"PATH"},
      {// Debian's python3 for the accessibility script, whatever else is first on PATH.
       std::string("PATH=/usr/bin:/bin:") + (path ? path : ""),
       "FAKE_CLAUDE_RECORD=" + record.path().string(),
       "FAKE_CLAUDE_STDOUT=" + (record.path() / "answer").string()});

  SpawnOptions standin_options;
  standin_options.argv = {BRUMEAU_SHELL_X11_BINARY};
  standin_options.env = env;
  auto standin = Child::spawn(standin_options);
  ASSERT_TRUE(standin.has_value());
  ASSERT_TRUE(bus.wait_for_name("org.corvane.Brumeau", true, 60s));
  Client client(bus);
  auto right = client.call("MonitorAt", g_variant_new("(ii)", 1500, 300));
  ASSERT_EQ(right.value, "(1280, 0, 1280, 960)") << right.error;

  SpawnOptions program_options;
  program_options.argv = {brumeau};
  program_options.env = env;
  auto program = Child::spawn(program_options);
  ASSERT_TRUE(program.has_value());
  Window overlay = wait_mapped(x, "brumeau-overlay", 120s);
  ASSERT_NE(overlay, 0u) << "no overlay window";

  // The pointer on the right monitor, and the ghost with it. The pointer keeps stirring: a page
  // that is still loading misses the events sent before it listens.
  auto centre = [&] {
    auto [ox, oy] = origin(x, overlay);
    return std::pair{ox + 450, oy + 240};
  };
  // High on the monitor: the overlay window, black where it is see-through without a compositor,
  // stays clear of the colour marks.
  bool followed = false;
  for (int i = 0; i < 120 && !followed; ++i) {
    xdotool({"mousemove", std::to_string(1700 + i % 2), "300"});
    followed = pump_until([&] { return centre().first > MONITOR_WIDTH + 300; }, 500ms);
  }
  ASSERT_TRUE(followed) << "the ghost stays at " << centre().first << "," << centre().second;

  // The question, typed in the stand-in's prompt.
  xdotool({"key", "super+shift+b"});
  Window prompt = wait_mapped(x, "brumeau-prompt", 30s);
  ASSERT_NE(prompt, 0u);
  EXPECT_GE(origin(x, prompt).first, MONITOR_WIDTH) << "the prompt opens on the pointer's monitor";
  ASSERT_TRUE(pump_until([&] { return has_focus(x, prompt); }, 30s));
  xdotool({"type", "--delay", "20", "Où est le bouton Envoyer ?"});
  xdotool({"key", "Return"});

  // The model got a capture of the right monitor alone.
  auto input_path = record.path() / "input";
  webshell::Json input;
  // The file may be seen before all of it is written.
  ASSERT_TRUE(pump_until(
      [&] {
        if (!std::filesystem::exists(input_path)) return false;
        input = webshell::Json::parse(read_file(input_path), nullptr, false);
        return !input.is_discarded();
      },
      120s))
      << "claude was not asked";
  std::string image_base64, dimensions;
  for (const auto& part : input["message"]["content"]) {
    if (part.value("type", "") == "image") image_base64 = part["source"]["data"];
    if (part.value("type", "") == "text" && part["text"].get<std::string>().starts_with("capture"))
      dimensions = part["text"];
  }
  EXPECT_EQ(dimensions, "capture de l'écran : 1280x960 pixels");
  gsize size = 0;
  guchar* jpeg = g_base64_decode(image_base64.c_str(), &size);
  GInputStream* stream =
      g_memory_input_stream_new_from_data(jpeg, static_cast<gssize>(size), g_free);
  GdkPixbuf* capture = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
  g_object_unref(stream);
  ASSERT_NE(capture, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(capture), MONITOR_WIDTH);
  EXPECT_EQ(gdk_pixbuf_get_height(capture), MONITOR_HEIGHT);
  // The right monitor's blue mark at its place in the capture; the left monitor's red one nowhere.
  EXPECT_TRUE(near(pixel(capture, 2400 - MONITOR_WIDTH, 850), {0, 0, 255}, 40));
  EXPECT_FALSE(near(pixel(capture, 200, 850), {255, 0, 0}, 80));
  g_object_unref(capture);

  // Once the answer is typed the follow-up field opens under the bubble; by then the ghost points.
  Window follow_up = wait_mapped(x, "brumeau-follow-up", 120s);
  ASSERT_NE(follow_up, 0u) << "no follow-up field";
  ASSERT_TRUE(pump_until(
      [&] {
        return origin(x, overlay) == std::pair{WINDOW_X, WINDOW_Y};
      },
      30s))
      << "the overlay window is at " << origin(x, overlay).first << ","
      << origin(x, overlay).second;
  pump_for(300ms);
  EXPECT_EQ(origin(x, overlay), (std::pair{WINDOW_X, WINDOW_Y})) << "the window did not settle";

  // The field sits 8 px under the bubble's bottom-left corner: the bubble is right of the ghost,
  // on the ghost's monitor.
  auto [fx, fy] = origin(x, follow_up);
  EXPECT_EQ(fx, WINDOW_X + 494);
  EXPECT_GE(fx, RIGHT[0]);

  // What the user sees: the bubble drawn beside the ghost, wholly on the right monitor, its
  // bottom-left corner over the follow-up field.
  Screen screen(x);
  ASSERT_NE(screen.image, nullptr);
  if (const char* dir = std::getenv("BRUMEAU_SNAPSHOT_DIR"))
    gdk_pixbuf_save(screen.image, (std::string(dir) + "/two-monitors.png").c_str(), "png", nullptr,
                    nullptr);
  Box bubble = bubble_pixels(screen.image);
  ASSERT_GT(bubble.count, 2000) << "no bubble on the screen";
  EXPECT_GE(bubble.left, RIGHT[0]);
  EXPECT_LT(bubble.right, RIGHT[0] + RIGHT[2]);
  EXPECT_NEAR(bubble.left, fx, 4);
  EXPECT_NEAR(bubble.bottom, fy - 8, 4);

  program->kill(SIGTERM);
  (void)program->wait();
  standin->kill(SIGTERM);
  (void)standin->wait();
}

}  // namespace
}  // namespace brumeau::test::x11
