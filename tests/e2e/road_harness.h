#pragma once
// The whole road as a user meets it on a plain X11 desktop: Xvfb with openbox, a private session
// bus with a tray watcher, the real accessibility bus with a GTK form window, the X11 stand-in
// for the desktop-shell extension (brumeau-shell-x11) and the real program with its page. The
// test plays the user with xdotool; it watches the bus with dbus-monitor, reads the screen from
// the X server and the form's state from the file the form window writes.
// GoogleTest before Xlib, whose macros (None, Bool, ...) would break its templates.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "support/bus.h"
#include "support/bus_watch.h"
#include "support/desktop.h"
#include "support/display.h"
#include "support/program.h"
#include "support/question_rig.h"
#include "support/shell_mock.h"
#include "support/temp.h"
#include "util/process.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace brumeau::test::road {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

inline constexpr const char* ALLOW = "✅ Autoriser à remplir";
inline constexpr const char* OVERLAY = "brumeau-overlay";
inline constexpr const char* PROMPT = "brumeau-prompt";
inline constexpr const char* FOLLOW_UP = "brumeau-follow-up";
// Where the page keeps the ghost inside its window.
inline constexpr int GHOST_X = 450;
inline constexpr int GHOST_Y = 240;

inline void end_child(std::optional<Child>& child) {
  if (!child) return;
  child->kill(SIGTERM);
  (void)child->wait();
  child.reset();
}

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  int centre_x() const { return x + width / 2; }
  int centre_y() const { return y + height / 2; }
};

// What of the speech bubble the screen shows inside the overlay window: the bubble's own colour
// (#f4f1ff) and, within its bounds, the dark ink of its text.
struct BubbleView {
  size_t bubble_pixels = 0;
  size_t ink_pixels = 0;
  Rect bounds;  // screen pixels; empty when no bubble pixel shows
  bool shown() const { return bubble_pixels > 1500; }
};

// The X side of the desktop, read on a connection of the test's own.
class Screen {
 public:
  explicit Screen(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
    if (x_ == nullptr) throw std::runtime_error("cannot open the test display");
    // Windows come and go under the test's feet: a query on a gone one is no failure.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~Screen() { XCloseDisplay(x_); }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // The viewable client window titled `title`, or 0.
  Window find(const std::string& title) { return find_under(DefaultRootWindow(x_), title); }

  std::optional<Rect> geometry(Window w) {
    XWindowAttributes a;
    if (w == 0 || !XGetWindowAttributes(x_, w, &a) || a.map_state != IsViewable)
      return std::nullopt;
    int rx = 0, ry = 0;
    Window child = 0;
    XTranslateCoordinates(x_, w, DefaultRootWindow(x_), 0, 0, &rx, &ry, &child);
    return Rect{rx, ry, a.width, a.height};
  }
  std::optional<Rect> geometry(const std::string& title) { return geometry(find(title)); }

  // Whether the keyboard goes to `w` or to a window inside it (GDK keeps a focus child).
  bool focused(Window w) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(x_, &focus, &revert);
    for (Window at = focus; at != 0 && at != PointerRoot;) {
      if (at == w) return true;
      Window root = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(x_, at, &root, &parent, &children, &count)) return false;
      if (children) XFree(children);
      if (parent == root) return false;
      at = parent;
    }
    return false;
  }

  BubbleView bubble(const Rect& window) {
    BubbleView view;
    // The ghost's window reaches past the screen's edges near them; only its visible part counts.
    Rect overlay = window;
    const int screen_width = DisplayWidth(x_, DefaultScreen(x_));
    const int screen_height = DisplayHeight(x_, DefaultScreen(x_));
    overlay.x = std::max(0, window.x);
    overlay.y = std::max(0, window.y);
    overlay.width = std::min(screen_width, window.x + window.width) - overlay.x;
    overlay.height = std::min(screen_height, window.y + window.height) - overlay.y;
    if (overlay.width <= 0 || overlay.height <= 0) return view;
    XImage* image = XGetImage(x_, DefaultRootWindow(x_), overlay.x, overlay.y,
                              static_cast<unsigned>(overlay.width),
                              static_cast<unsigned>(overlay.height), AllPlanes, ZPixmap);
    if (image == nullptr) return view;
    auto rgb = [&](int px, int py) {
      unsigned long p = XGetPixel(image, px, py);
      return std::array<int, 3>{int((p >> 16) & 0xff), int((p >> 8) & 0xff), int(p & 0xff)};
    };
    int left = overlay.width, top = overlay.height, right = -1, bottom = -1;
    for (int py = 0; py < overlay.height; ++py)
      for (int px = 0; px < overlay.width; ++px) {
        auto c = rgb(px, py);
        if (std::abs(c[0] - 0xf4) <= 3 && std::abs(c[1] - 0xf1) <= 3 &&
            std::abs(c[2] - 0xff) <= 3) {
          ++view.bubble_pixels;
          left = std::min(left, px);
          right = std::max(right, px);
          top = std::min(top, py);
          bottom = std::max(bottom, py);
        }
      }
    if (right >= 0) {
      view.bounds = {overlay.x + left, overlay.y + top, right - left + 1, bottom - top + 1};
      for (int py = top; py <= bottom; ++py)
        for (int px = left; px <= right; ++px) {
          auto c = rgb(px, py);
          if (c[0] + c[1] + c[2] < 300) ++view.ink_pixels;
        }
    }
    XDestroyImage(image);
    return view;
  }

 private:
  bool titled(Window w, const std::string& title) {
    char* name = nullptr;
    bool same = XFetchName(x_, w, &name) && name != nullptr && title == name;
    if (name) XFree(name);
    return same;
  }
  Window find_under(Window at, const std::string& title) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x_, at, &root, &parent, &children, &count)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
      XWindowAttributes a;
      if (titled(children[i], title) && XGetWindowAttributes(x_, children[i], &a) &&
          a.map_state == IsViewable)
        found = children[i];
      else
        found = find_under(children[i], title);
    }
    if (children) XFree(children);
    return found;
  }
  Display* x_;
};

// Everything but the program and the stand-in, which the tests start and stop themselves.
class Desktop : public ::testing::Test, protected QuestionDesktop {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("BRUMEAU_BINARY"), nullptr);
    fs::create_directories(hold);
    openbox.emplace(xvfb.display());
    auto accessibility = wait_for_accessibility_bus(bus.connection());
    ASSERT_TRUE(accessibility.has_value()) << accessibility.error();
    watcher.emplace(bus,
                    std::vector<std::string>{"--template", BRUMEAU_FAKES_DIR "/status_notifier.py"},
                    false, "org.kde.StatusNotifierWatcher");
  }
  void TearDown() override {
    end_child(program);
    form.reset();
    end_child(standin);
    openbox.reset();
  }

  // Only the form window is on the accessibility bus.
  std::vector<std::string> base_env() {
    return program_environment({xvfb.display(), bus.address(), claude.home(), runtime.path()},
                               {"FAKE_CLAUDE_PIECES", "FAKE_CLAUDE_HOLD"});
  }

  void start_standin() {
    SpawnOptions options = quiet_helper({BRUMEAU_BINARY_DIR "/shell-x11/brumeau-shell-x11"},
                                        (runtime.path() / "standin.err").string());
    options.env = base_env();
    auto started = Child::spawn(options);
    ASSERT_TRUE(started.has_value());
    standin.emplace(std::move(*started));
    ASSERT_TRUE(bus.wait_for_name("org.corvane.Brumeau", true, 60s))
        << read_file(runtime.path() / "standin.err");
  }

  // The program, up once it listens for questions and its ghost shows on the screen.
  void start_program(std::vector<std::string> extra_env = {}) {
    SpawnOptions options =
        quiet_helper({std::getenv("BRUMEAU_BINARY")}, (runtime.path() / "brumeau.err").string());
    options.env = base_env();
    for (auto& e : extra_env) options.env->push_back(e);
    // A program started again must place its own window: an earlier run's calls do not count.
    const size_t places_before = watch.count("Place");
    auto started = Child::spawn(options);
    ASSERT_TRUE(started.has_value());
    program.emplace(std::move(*started));
    ASSERT_TRUE(wait_for_match_rule(bus, "member='Ask'", 60s)) << program_errors();
    ASSERT_TRUE(wait_for_match_rule(bus, "member='Feedback'", 60s)) << program_errors();
    // Events reach only a page that listens: the page is up once it has placed its window.
    ASSERT_TRUE(wait_until([&] { return watch.count("Place") > places_before; }, 90s))
        << "the page never came up\n"
        << program_errors();
    ASSERT_TRUE(wait_until([&] { return screen.geometry(OVERLAY).has_value(); }, 30s));
  }

  void start_form() {
    form.reset();
    form.emplace(state_path);
  }

  // The accessibility script as the program runs it, with room for a loaded machine.
  std::expected<std::string, std::string> list() { return patient_script({"list"}); }

  std::string program_errors() { return read_file(runtime.path() / "brumeau.err"); }
  bool program_runs() { return program && waitpid(program->pid(), nullptr, WNOHANG) == 0; }

  json state() const { return form_state(state_path); }

  // Super+Shift+B, then the prompt takes the keyboard.
  void open_prompt() {
    xdotool({"key", "super+shift+b"});
    ASSERT_TRUE(wait_until(
        [&] {
          Window w = screen.find(PROMPT);
          return w != 0 && screen.focused(w);
        },
        30s))
        << "the prompt never took the keyboard\n"
        << read_file(runtime.path() / "standin.err");
  }
  // What a user does: the shortcut, the question typed, Return.
  // xdotool types a letter missing from the keymap by binding it to a spare key for a moment;
  // on a loaded machine the stand-in may read the key after the binding is gone and lose the
  // letter. The letters the questions use get keys of their own, once.
  void map_typed_letters() {
    if (letters_mapped) return;
    SpawnOptions query;
    query.argv = {"xmodmap", "-pke"};
    query.pipe_stdout = true;
    auto keymap = run_process(query);
    ASSERT_TRUE(keymap.has_value() && keymap->status == 0) << "xmodmap did not run";
    std::vector<std::string> spare;
    std::istringstream lines(keymap->out);
    for (std::string line; std::getline(lines, line);) {
      // An unbound key reads "keycode 200 =" with nothing after the sign.
      auto sign = line.find('=');
      if (line.starts_with("keycode") && sign != std::string::npos &&
          line.find_first_not_of(' ', sign + 1) == std::string::npos)
        spare.push_back(line.substr(8, sign - 9));
    }
    const char* letters[][2] = {{"eacute", "Eacute"},
                                {"egrave", "Egrave"},
                                {"ecircumflex", "Ecircumflex"},
                                {"agrave", "Agrave"},
                                {"acircumflex", "Acircumflex"},
                                {"ugrave", "Ugrave"},
                                {"ucircumflex", "Ucircumflex"},
                                {"ocircumflex", "Ocircumflex"},
                                {"icircumflex", "Icircumflex"},
                                {"ccedilla", "Ccedilla"},
                                {"guillemotleft", "guillemotright"}};
    ASSERT_GE(spare.size(), std::size(letters)) << "no spare keys in the keymap";
    SpawnOptions map;
    map.argv = {"xmodmap"};
    for (std::size_t i = 0; i < std::size(letters); ++i) {
      map.argv.push_back("-e");
      map.argv.push_back("keycode " + spare[i] + " = " + letters[i][0] + " " + letters[i][1]);
    }
    auto done = run_process(map);
    ASSERT_TRUE(done.has_value() && done->status == 0) << "xmodmap could not bind the letters";
    letters_mapped = true;
  }
  bool letters_mapped = false;

  // `delay_ms` between keys: a long question typed at the usual pace takes most of a minute.
  void ask(const std::string& question, int delay_ms = 5) {
    ASSERT_NO_FATAL_FAILURE(map_typed_letters());
    open_prompt();
    if (!question.empty()) xdotool({"type", "--delay", std::to_string(delay_ms), "--", question});
    xdotool({"key", "Return"});
  }

  void click_at(int px, int py) {
    xdotool({"mousemove", std::to_string(px), std::to_string(py), "click", "1"});
  }
  // The follow-up field: a question row (field, « Merci ! », ✕) over, when consent is asked, the
  // confirm button beside « Annuler ».
  std::optional<Rect> follow_up() { return screen.geometry(FOLLOW_UP); }
  bool follow_up_shown() { return follow_up().has_value(); }
  void click_confirm() {
    auto popup = follow_up();
    ASSERT_TRUE(popup.has_value());
    click_at(popup->x + popup->width / 4, popup->y + popup->height * 3 / 4);
  }
  void click_close() {
    auto popup = follow_up();
    ASSERT_TRUE(popup.has_value());
    // The rows split the height alike only when both are there.
    int row = popup->height > 60 ? popup->height / 4 : popup->height / 2;
    click_at(popup->x + popup->width - 14, popup->y + row);
  }

  BubbleView bubble() {
    auto overlay = screen.geometry(OVERLAY);
    return overlay ? screen.bubble(*overlay) : BubbleView{};
  }

  // Lets the held stand-in send its next piece of the answer.
  void release_piece(int k) { write_file(hold / ("go-" + std::to_string(k)), ""); }
  bool piece_sent(int k) { return fs::exists(hold / ("sent-" + std::to_string(k))); }

  fs::path hold = runtime.path() / "hold";
  fs::path state_path = runtime.path() / "form.json";
  Screen screen{xvfb.display()};
  BusWatch watch{bus.address(), runtime.path() / "bus.log"};
  std::optional<DbusMock> watcher;
  std::optional<Openbox> openbox;
  std::optional<Child> standin;
  std::optional<Child> program;
  std::optional<FormWindow> form;
};

}  // namespace brumeau::test::road
