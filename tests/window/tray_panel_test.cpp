// The tray in a real tray host: Xfce's panel with its status tray plugin, on the test's own display
// and session bus, shows the whole program's icon and opens the program's menu on a click.
#include <gtest/gtest.h>
#include <signal.h>

#include <X11/Xlib.h>
#include <gdk/gdk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/bus.h"
#include "support/display.h"
#include "support/program.h"
#include "support/temp.h"
#include "support/tray_menu.h"
#include "util/process.h"

namespace brumeau {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int PANEL_SIZE = 32;
constexpr int STRIP = 48;

// One panel along the bottom of the screen holding only the status tray. At the bottom, as the
// program's own window sits in the top-left corner and, with no window manager, above the panel.
constexpr const char* PANEL_CONFIG = R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=10;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";

// The screen's pixels in a rectangle, as the X server holds them.
struct Screen {
  GdkPixbuf* pixbuf = nullptr;
  Screen(int x, int y, int width, int height)
      : pixbuf(gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height)) {}
  ~Screen() {
    if (pixbuf) g_object_unref(pixbuf);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  int width() const { return gdk_pixbuf_get_width(pixbuf); }
  int height() const { return gdk_pixbuf_get_height(pixbuf); }
  const guchar* at(int x, int y) const {
    return gdk_pixbuf_read_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) +
           x * gdk_pixbuf_get_n_channels(pixbuf);
  }
  void save(const std::string& name) const {
    auto dir = fs::path(BRUMEAU_BINARY_DIR) / "test-artifacts";
    std::error_code error;
    fs::create_directories(dir, error);
    gdk_pixbuf_save(pixbuf, (dir / name).c_str(), "png", nullptr, nullptr);
  }
};

// Where the pixels close to one colour are: the count and the bounding box.
struct Spot {
  int pixels = 0;
  int left = 1 << 20, top = 1 << 20, right = -1, bottom = -1;
};
Spot find_colour(const Screen& screen, int r, int g, int b) {
  Spot spot;
  for (int y = 0; y < screen.height(); ++y) {
    for (int x = 0; x < screen.width(); ++x) {
      const guchar* p = screen.at(x, y);
      if (std::abs(p[0] - r) + std::abs(p[1] - g) + std::abs(p[2] - b) > 48) continue;
      ++spot.pixels;
      spot.left = std::min(spot.left, x);
      spot.top = std::min(spot.top, y);
      spot.right = std::max(spot.right, x);
      spot.bottom = std::max(spot.bottom, y);
    }
  }
  return spot;
}

int lit_pixels(const Screen& screen) {
  int lit = 0;
  for (int y = 0; y < screen.height(); ++y)
    for (int x = 0; x < screen.width(); ++x) {
      const guchar* p = screen.at(x, y);
      lit += p[0] + p[1] + p[2] > 96;
    }
  return lit;
}

struct Popup {
  Window id = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

// The mapped override-redirect windows straight under the root: where toolkits put menus.
std::vector<Popup> popups(Display* x) {
  std::vector<Popup> out;
  Window root, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) return out;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(x, children[i], &a)) continue;
    if (a.map_state != IsViewable || !a.override_redirect) continue;
    out.push_back({children[i], a.x, a.y, a.width, a.height});
  }
  if (children) XFree(children);
  return out;
}

// A child in a process group of its own, so that what it starts in turn (the panel's plugin
// process) ends with it; and ended with the test process should that die first.
class Group {
 public:
  Group(std::vector<std::string> argv, std::vector<std::string> env) {
    SpawnOptions options;
    options.argv = {"setsid", "setpriv", "--pdeathsig", "TERM", "--"};
    options.argv.insert(options.argv.end(), argv.begin(), argv.end());
    options.env = std::move(env);
    options.null_stdin = true;
    auto spawned = Child::spawn(options);
    if (spawned) child_.emplace(std::move(*spawned));
  }
  ~Group() {
    if (!child_) return;
    ::kill(-child_->pid(), SIGTERM);
    (void)child_->wait();
  }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  bool started() const { return child_.has_value(); }

 private:
  std::optional<Child> child_;
};

TEST(TrayPanel, XfcePanelShowsTheProgramsIconAndOpensItsMenuOnAClick) {
  const char* binary = std::getenv("BRUMEAU_BINARY");
  ASSERT_NE(binary, nullptr);
  if (std::system("command -v xfce4-panel >/dev/null && command -v xdotool >/dev/null") != 0)
    GTEST_SKIP() << "no xfce4-panel or xdotool";
  const fs::path settings_daemon = "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd";
  if (!fs::exists(settings_daemon)) GTEST_SKIP() << "no xfconfd";

  auto& session = test::display_session();
  Display* x = XOpenDisplay(session.xvfb.display().c_str());
  ASSERT_NE(x, nullptr);
  // Popups come and go while the tree is walked; a vanished one is simply not it.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const int width = DisplayWidth(x, DefaultScreen(x));
  const int height = DisplayHeight(x, DefaultScreen(x));
  const int strip_top = height - STRIP;

  test::TempDir desktop_home;
  test::TempDir desktop_runtime;
  const fs::path config = desktop_home.path() / ".config";
  fs::create_directories(config / "xfce4/xfconf/xfce-perchannel-xml");
  std::ofstream(config / "xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml") << PANEL_CONFIG;
  auto desktop_env =
      environment_without({"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME",
                           "XDG_DATA_DIRS", "XDG_RUNTIME_DIR", "SESSION_MANAGER"});
  desktop_env.push_back("HOME=" + desktop_home.path().string());
  desktop_env.push_back("XDG_CONFIG_HOME=" + config.string());
  desktop_env.push_back("XDG_CACHE_HOME=" + (desktop_home.path() / ".cache").string());
  // The panel finds its plugins' descriptions under the data folders.
  desktop_env.push_back("XDG_DATA_DIRS=/usr/local/share:/usr/share");
  desktop_env.push_back("XDG_RUNTIME_DIR=" + desktop_runtime.path().string());

  // The settings daemon is started here, on the folder above: one the bus started on demand would
  // have the bus's environment, and the panel would come up with its default two panels.
  Group settings({settings_daemon.string()}, desktop_env);
  ASSERT_TRUE(settings.started());
  ASSERT_TRUE(session.bus.wait_for_name("org.xfce.Xfconf", true, 60s));
  // No window manager: the panel would otherwise wait for one before it shows.
  Group panel({"xfce4-panel", "--disable-wm-check"}, desktop_env);
  ASSERT_TRUE(panel.started());
  // The status tray plugin is the StatusNotifier watcher and host the program registers with.
  ASSERT_TRUE(session.bus.wait_for_name("org.kde.StatusNotifierWatcher", true, 120s));
  ASSERT_TRUE(test::run_until(
      [&] {
        Screen strip(0, strip_top, width, STRIP);
        return lit_pixels(strip) > width * PANEL_SIZE / 2;
      },
      120s))
      << "the panel was not drawn along the bottom";
  {
    // The panel's own look holds neither of the mark's colours, so finding them later is the icon.
    Screen strip(0, strip_top, width, STRIP);
    ASSERT_EQ(find_colour(strip, 0x24, 0xc8, 0xdb).pixels, 0);
    ASSERT_EQ(find_colour(strip, 0xff, 0xc1, 0x31).pixels, 0);
  }

  test::TempDir home;
  test::TempDir runtime;
  auto env = test::program_environment(
      {session.xvfb.display(), session.bus.address(), home.path(), runtime.path()},
      {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"});
  Group program({binary}, env);
  ASSERT_TRUE(program.started());

  ASSERT_TRUE(test::run_until([&] { return !test::registered_items(session.bus).empty(); }, 120s))
      << "the program registered no item with the panel's watcher";
  Spot teal, yellow;
  const bool drawn = test::run_until(
      [&] {
        Screen strip(0, strip_top, width, STRIP);
        teal = find_colour(strip, 0x24, 0xc8, 0xdb);
        yellow = find_colour(strip, 0xff, 0xc1, 0x31);
        if (teal.pixels < 8 || yellow.pixels < 8) return false;
        strip.save("tray-panel.png");
        return true;
      },
      120s);
  if (!drawn) Screen(0, strip_top, width, STRIP).save("tray-panel.png");
  ASSERT_TRUE(drawn) << "the panel does not show the mark: " << teal.pixels << " teal, "
                     << yellow.pixels << " yellow pixels";
  // One icon's worth of the mark, inside the panel.
  const int left = std::min(teal.left, yellow.left), right = std::max(teal.right, yellow.right);
  const int top = std::min(teal.top, yellow.top), bottom = std::max(teal.bottom, yellow.bottom);
  EXPECT_LE(right - left, PANEL_SIZE);
  EXPECT_LE(bottom - top, PANEL_SIZE);
  EXPECT_GE(top, STRIP - PANEL_SIZE - 2);

  std::set<Window> before;
  for (const auto& p : popups(x)) before.insert(p.id);
  const int click_x = (left + right) / 2;
  const int click_y = strip_top + (top + bottom) / 2;
  ASSERT_EQ(std::system(("xdotool mousemove " + std::to_string(click_x) + " " +
                         std::to_string(click_y) + " click 1")
                            .c_str()),
            0);
  // The plugin builds the menu from the item's exported layout and pops it up over the panel:
  // eight entries stacked, next to the icon, above the panel. Other popups (the icon's tooltip,
  // the menu's window before it has its size) may come and go first.
  auto is_menu = [&](const Popup& p) {
    return p.height >= 8 * 15 && p.width >= 100 &&
           p.y + p.height <= strip_top + STRIP - PANEL_SIZE + 2 && p.x <= click_x &&
           p.x + p.width >= click_x;
  };
  std::optional<Popup> menu;
  std::string seen;
  ASSERT_TRUE(test::run_until(
      [&] {
        seen.clear();
        for (const auto& p : popups(x)) {
          if (before.contains(p.id)) continue;
          if (is_menu(p)) menu = p;
          seen += " " + std::to_string(p.width) + "x" + std::to_string(p.height) + "+" +
                  std::to_string(p.x) + "+" + std::to_string(p.y);
        }
        return menu.has_value();
      },
      60s))
      << "no menu opened on the click; new popups:" << seen;
  // The menu window's pixels once it has drawn itself: lit, not the bare black of the root.
  EXPECT_TRUE(test::run_until(
      [&] {
        Screen shot(menu->x, menu->y, menu->width, menu->height);
        if (lit_pixels(shot) < menu->width * menu->height / 2) return false;
        shot.save("tray-panel-menu.png");
        return true;
      },
      30s));

  ASSERT_EQ(std::system("xdotool key Escape"), 0);
  EXPECT_TRUE(test::run_until(
      [&] {
        for (const auto& p : popups(x))
          if (p.id == menu->id) return false;
        return true;
      },
      30s))
      << "the menu stayed open after Escape";
  XCloseDisplay(x);
}

}  // namespace
}  // namespace brumeau
