#pragma once
// What the stand-in needs of the X server: the pointer, the monitors, the overlay window, pixels
// of the screen, the active window's full-screen state and two global shortcuts. Everything here
// runs on the GTK main thread, on GDK's own X connection.
#include <X11/Xlib.h>
#include <gdk/gdk.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brumeau::x11shell {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool contains(int px, int py) const {
    return px >= x && py >= y && px - x < width && py - y < height;
  }
  bool operator==(const Rect&) const = default;
};

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

struct Capture {
  std::filesystem::path path;
  Rect monitor;
  int width = 0;
  int height = 0;
};

// The title the program gives its overlay window.
inline constexpr const char* OVERLAY_TITLE = "brumeau-overlay";

class XScreen {
 public:
  explicit XScreen(GdkDisplay* display);
  ~XScreen();
  XScreen(const XScreen&) = delete;
  XScreen& operator=(const XScreen&) = delete;

  std::expected<Point, std::string> pointer();
  // The monitors as the X server lays them out (RandR), or the whole screen when it reports none.
  std::vector<Rect> monitors();
  std::optional<Rect> monitor_at(int x, int y);
  // The monitor under the point, else the one nearest to it (the pointer can sit in a gap
  // between monitors of different sizes).
  Rect monitor_near(int x, int y);

  // Moves the top-level window titled `title` so that its top-left corner is at (x, y).
  std::expected<void, std::string> place(const std::string& title, int x, int y);

  // Writes the monitor under the pointer as a JPEG file in `folder`.
  std::expected<Capture, std::string> capture(const std::filesystem::path& folder);

  // Whether the active window is full screen right now.
  bool active_fullscreen();

  // Calls `changed` with the new state whenever the active window enters or leaves full screen.
  void watch_fullscreen(std::function<void(bool)> changed);

  // Grabs Super+Shift+`key` on the root window; `pressed` runs once per press (key repeat is
  // ignored). Returns an error when another client holds the combination.
  std::expected<void, std::string> grab_shortcut(unsigned long keysym,
                                                 std::function<void()> pressed);

 private:
  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent* event, gpointer self);
  GdkFilterReturn handle(XEvent* event);
  void follow_active_window();
  std::optional<Window> find_titled(Window window, const std::string& title, int depth);
  std::optional<std::string> title_of(Window window);
  // The grab is made once per combination of the lock keys, which X counts as modifiers.
  std::array<unsigned int, 4> lock_variants() const;

  struct Shortcut {
    unsigned int keycode = 0;
    unsigned int modifiers = 0;
    bool down = false;
    std::function<void()> pressed;
  };

  GdkDisplay* gdk_display_;
  Display* display_;
  Window root_;
  Atom net_active_window_;
  Atom net_wm_state_;
  Atom net_wm_state_fullscreen_;
  Atom net_wm_name_;
  Atom utf8_string_;
  Window active_ = 0;
  bool fullscreen_ = false;
  std::function<void(bool)> fullscreen_changed_;
  std::optional<Window> overlay_;
  unsigned int ignored_modifiers_ = 0;
  std::vector<Shortcut> shortcuts_;
  bool filtering_ = false;
  unsigned int capture_counter_ = 0;
};

}  // namespace brumeau::x11shell
