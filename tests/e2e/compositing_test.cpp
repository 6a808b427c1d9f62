// The see-through overlay and the compositing manager: on a screen without one the program says
// so on standard error (the overlay then hides what lies beneath it), and again when one comes and
// when it goes; with one, it says nothing and the desktop shows through the overlay.
#include "shell_x11_harness.h"
#include "support/program.h"

namespace brumeau {
namespace {

using namespace std::chrono_literals;
using test::x11::find_window;
using test::x11::TestWindow;

constexpr const char* NO_COMPOSITOR = "brumeau: the screen has no compositing manager";
constexpr const char* COMPOSITOR_BACK = "brumeau: a compositing manager runs on the screen now";
// The colour of the window under the overlay, as a 24-bit TrueColor pixel.
constexpr unsigned long BENEATH = 0x3080c0;

size_t count(const std::string& text, const std::string& what) {
  size_t found = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
  return found;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A test display with a window painted in BENEATH over all of it, under where the overlay comes.
class Compositing : public ::testing::Test {
 protected:
  Compositing()
      : display_(test::x11::screen_geometry()),
        env_(test::program_environment(
            {display_.display(), bus_.address(), home_.path(), runtime_.path()})) {
    x_ = XOpenDisplay(display_.display().c_str());
    if (x_ == nullptr) throw std::runtime_error("cannot open the test display");
    beneath_.emplace(x_, 0, 0, test::x11::SCREEN_WIDTH, test::x11::SCREEN_HEIGHT, BENEATH, false,
                     "beneath");
    cm_selection_ = XInternAtom(x_, "_NET_WM_CM_S0", False);
  }
  ~Compositing() override {
    program_.reset();
    stop_compositor();
    beneath_.reset();
    XCloseDisplay(x_);
  }

  bool composited() { return XGetSelectionOwner(x_, cm_selection_) != 0; }

  // xcompmgr, up once it owns the screen's compositing selection.
  void start_compositor() {
    auto options = test::quiet_helper({"xcompmgr"});
    options.env = env_;
    auto started = Child::spawn(options);
    ASSERT_TRUE(started.has_value()) << "cannot start xcompmgr";
    compositor_.emplace(std::move(*started));
    ASSERT_TRUE(wait_for([&] { return composited(); }, 20s)) << "xcompmgr never took the screen";
  }
  void stop_compositor() {
    if (!compositor_) return;
    compositor_->kill(SIGTERM);
    (void)compositor_->wait_or_kill(10s);
    compositor_.reset();
  }

  // The program, up once its overlay is mapped; `origin_` is then the overlay's top-left corner.
  void start_program() {
    const char* binary = std::getenv("BRUMEAU_BINARY");
    ASSERT_NE(binary, nullptr);
    program_.emplace(std::vector<std::string>{binary}, env_);
    ASSERT_TRUE(test::window_maps(display_.display(), "brumeau-overlay", 120s))
        << "no overlay window\n"
        << program_->err();
    Window overlay = find_window(x_, DefaultRootWindow(x_), "brumeau-overlay");
    ASSERT_NE(overlay, 0u);
    Window child = 0;
    XTranslateCoordinates(x_, overlay, DefaultRootWindow(x_), 0, 0, &origin_.first, &origin_.second,
                          &child);
  }
  // The program's standard error so far, or all of it once it has ended.
  std::string err() const { return program_->err(); }

  // The screen's pixel at (x, y), as the user sees it.
  unsigned long screen_pixel(int x, int y) {
    XImage* image = XGetImage(x_, DefaultRootWindow(x_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return ~0UL;
    unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return pixel;
  }

  // Whether the window beneath shows at the overlay's corners, far from the ghost in its middle,
  // within `limit`.
  bool beneath_shows_through(std::chrono::milliseconds limit) {
    auto [left, top] = origin_;
    return wait_for(
        [&] {
          return screen_pixel(left + 10, top + 10) == BENEATH &&
                 screen_pixel(left + 890, top + 470) == BENEATH;
        },
        limit);
  }

  test::Xvfb display_;
  test::PrivateBus bus_;
  test::TempDir home_;
  test::TempDir runtime_;
  std::vector<std::string> env_;
  Display* x_ = nullptr;
  Atom cm_selection_ = 0;
  std::optional<TestWindow> beneath_;
  std::optional<Child> compositor_;
  std::optional<test::RunningProgram> program_;
  std::pair<int, int> origin_;
};

TEST_F(Compositing, WithoutAManagerTheProgramSaysSoAndAgainWhenOneComesAndWhenItGoes) {
  ASSERT_FALSE(composited());
  ASSERT_NO_FATAL_FAILURE(start_program());
  EXPECT_TRUE(wait_for([&] { return count(err(), NO_COMPOSITOR) == 1; }, 30s)) << err();
  // What the line is about: the overlay covers the window beneath with black.
  EXPECT_TRUE(
      wait_for([&] { return screen_pixel(origin_.first + 10, origin_.second + 10) == 0; }, 30s));

  ASSERT_NO_FATAL_FAILURE(start_compositor());
  EXPECT_TRUE(wait_for([&] { return count(err(), COMPOSITOR_BACK) == 1; }, 30s)) << err();
  EXPECT_TRUE(beneath_shows_through(30s)) << "the overlay hides the window beneath";

  stop_compositor();
  EXPECT_TRUE(wait_for([&] { return count(err(), NO_COMPOSITOR) == 2; }, 30s)) << err();

  EXPECT_EQ(program_->terminate(), 0) << err();
  EXPECT_EQ(count(err(), NO_COMPOSITOR), 2u) << err();
  EXPECT_EQ(count(err(), COMPOSITOR_BACK), 1u) << err();
  // One line each time, saying how to mend it.
  EXPECT_EQ(count(err(), "start one, such as xcompmgr or picom\n"), 2u) << err();
}

TEST_F(Compositing, WithAManagerTheDesktopShowsThroughTheOverlayAndNothingIsSaid) {
  ASSERT_NO_FATAL_FAILURE(start_compositor());
  ASSERT_NO_FATAL_FAILURE(start_program());
  EXPECT_TRUE(beneath_shows_through(30s)) << "the overlay hides the window beneath";

  EXPECT_EQ(program_->terminate(), 0) << err();
  EXPECT_EQ(err().find("compositing manager"), std::string::npos) << err();
}

}  // namespace
}  // namespace brumeau
