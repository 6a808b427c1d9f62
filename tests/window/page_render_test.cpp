// The overlay page in the real WebKitGTK under a virtual display: its shaders compile, the ghost is
// drawn at the window's anchor inside its 360 x 360 canvas, the rest of the window is see-through,
// and the moods "thinking" and "listening" show their decorations.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/display.h"

namespace brumeau {
namespace {

using namespace std::chrono_literals;
using test::Snapshot;
using test::WindowHarness;

struct Box {
  int x0, y0, x1, y1;  // x1 and y1 excluded
  bool holds(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

constexpr Box CANVAS{270, 60, 630, 420};

template <typename Pred>
int count_pixels(const Snapshot& shot, const Box& box, Pred pred) {
  int n = 0;
  for (int y = std::max(box.y0, 0); y < std::min(box.y1, shot.height); ++y) {
    for (int x = std::max(box.x0, 0); x < std::min(box.x1, shot.width); ++x) {
      if (pred(shot.pixel(x, y))) ++n;
    }
  }
  return n;
}

bool glow_coloured(const std::uint8_t* p) {
  // #8b7bff and its lit shades: blue well above green, red in between.
  return p[3] > 200 && p[2] > 150 && p[2] > p[1] + 40 && p[0] > p[1];
}

class PageRender : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h.wait_loaded()) << h.load_error().value_or("time-out");
    ASSERT_TRUE(h.wait_for_js("window.brumeau && document.querySelector('#stage canvas')", 20s));
    // The ghost starts on the screen's centre and settles beside the pointer.
    test::run_for(3s);
  }

  Snapshot shoot() {
    auto shot = h.snapshot();
    EXPECT_TRUE(shot.has_value()) << shot.error();
    return shot.value_or(Snapshot{});
  }

  void set_mood(const std::string& mood) {
    auto done = h.evaluate("window.brumeau.setState('" + mood + "'), true");
    ASSERT_TRUE(done.has_value()) << done.error();
    test::run_for(600ms);
  }

  WindowHarness h;
};

TEST_F(PageRender, ShadersCompileAndTheCanvasSitsOnTheAnchor) {
  // Watch the programs the next frames draw with, then ask the driver about each of them.
  auto report = h.call(R"(
    const canvas = document.querySelector('#stage canvas');
    const gl = canvas.getContext('webgl2');
    const proto = WebGL2RenderingContext.prototype;
    const use = proto.useProgram;
    const seen = new Set();
    proto.useProgram = function (program) {
      if (program) seen.add(program);
      return use.call(this, program);
    };
    window.brumeau.setState('thinking');
    await new Promise((resolve) => setTimeout(resolve, 600));
    proto.useProgram = use;
    let broken = 0;
    for (const program of seen) {
      const shaders = gl.getAttachedShaders(program);
      if (!gl.getProgramParameter(program, gl.LINK_STATUS) ||
          shaders.some((s) => !gl.getShaderParameter(s, gl.COMPILE_STATUS))) broken++;
    }
    const box = canvas.getBoundingClientRect();
    return {programs: seen.size, broken, error: gl.getError(),
            box: [box.left, box.top, box.width, box.height]};)",
                       "overlay", 20s);
  ASSERT_TRUE(report.has_value()) << report.error();
  // Body, glow shell, lit face parts and unlit ones (highlights, cheeks, dots).
  EXPECT_GE((*report)["programs"].get<int>(), 4) << report->dump();
  EXPECT_EQ((*report)["broken"], 0) << report->dump();
  EXPECT_EQ((*report)["error"], 0) << report->dump();
  EXPECT_EQ((*report)["box"], webshell::Json::parse("[270,60,360,360]"));
}

TEST_F(PageRender, GhostIsDrawnAtTheAnchorAndTheRestIsSeeThrough) {
  Snapshot shot = shoot();
  ASSERT_GE(shot.width, 900);
  ASSERT_GE(shot.height, 480);
  if (const char* dir = std::getenv("BRUMEAU_SNAPSHOT_DIR"))
    shot.save_png(std::string(dir) + "/ghost.png");

  // Nothing outside the canvas; the canvas's own edges are clear too.
  const int total = count_pixels(shot, Box{0, 0, shot.width, shot.height},
                                 [](const std::uint8_t* p) { return p[3] > 0; });
  const int inside = count_pixels(shot, CANVAS, [](const std::uint8_t* p) { return p[3] > 0; });
  EXPECT_EQ(total, inside);
  EXPECT_EQ(shot.alpha(275, 65), 0);
  EXPECT_EQ(shot.alpha(625, 415), 0);

  // The body: a white mass about 72 px wide around the anchor.
  int x0 = shot.width, y0 = shot.height, x1 = 0, y1 = 0, white = 0;
  for (int y = CANVAS.y0; y < CANVAS.y1; ++y) {
    for (int x = CANVAS.x0; x < CANVAS.x1; ++x) {
      const auto* p = shot.pixel(x, y);
      if (p[3] > 200 && p[0] > 170 && p[1] > 170 && p[2] > 170) {
        ++white;
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
    }
  }
  ASSERT_GT(white, 2000);
  EXPECT_NEAR((x0 + x1) / 2.0, 450, 20);
  EXPECT_NEAR((y0 + y1) / 2.0, 240, 25);
  EXPECT_NEAR(x1 - x0, 80, 20);
  EXPECT_LT(y1 - y0, 120);

  // A face: dark eyes and mouth on the upper half of the body. The ghost blinks now and then,
  // and a snapshot taken mid-blink shows the mouth alone, so look at a few frames.
  const Box face{x0, y0, x1 + 1, (y0 + y1) / 2 + 10};
  auto dark = [](const std::uint8_t* p) {
    return p[3] > 200 && p[0] < 90 && p[1] < 90 && p[2] < 110;
  };
  int darkest = count_pixels(shot, face, dark);
  for (int attempt = 0; attempt < 5 && darkest <= 30; ++attempt)
    darkest = std::max(darkest, count_pixels(shoot(), face, dark));
  EXPECT_GT(darkest, 30);
}

TEST_F(PageRender, ThinkingShowsTheDotsAndListeningTheRings) {
  // The dots circle above the head; the rings grow behind the body, beyond its outline.
  const Box above{370, 150, 530, 196};
  const Box beside{320, 190, 400, 300};
  auto faint = [](const std::uint8_t* p) { return p[3] > 12; };
  // The body sways, so a few of its edge pixels may stray into these boxes; what is drawn for a
  // mood covers many times more.
  const int stray = 20;

  Snapshot idle = shoot();
  const int idle_dots = count_pixels(idle, above, glow_coloured);
  const int idle_rings = count_pixels(idle, beside, faint);
  EXPECT_LT(idle_dots, stray);
  EXPECT_LT(idle_rings, stray);

  set_mood("thinking");
  Snapshot thinking = shoot();
  EXPECT_GT(count_pixels(thinking, above, glow_coloured), 40);
  EXPECT_LT(count_pixels(thinking, beside, faint), stray);

  set_mood("listening");
  Snapshot listening = shoot();
  if (const char* dir = std::getenv("BRUMEAU_SNAPSHOT_DIR")) {
    thinking.save_png(std::string(dir) + "/thinking.png");
    listening.save_png(std::string(dir) + "/listening.png");
  }
  EXPECT_LT(count_pixels(listening, above, glow_coloured), stray);
  EXPECT_GT(count_pixels(listening, beside, faint), 40);
}

// A word longer than the bubble is wide (a URL, a path) wraps inside it instead of running past
// its edge.
TEST_F(PageRender, ALongUnbrokenWordWrapsInsideTheBubble) {
  auto report = h.call(R"(
    const bubble = document.getElementById('bubble');
    bubble.textContent = 'Ouvre https://exemple.fr/' + 'chemin/'.repeat(40) + 'fin.html pour voir.';
    bubble.classList.add('show');
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 400)));
    const range = document.createRange();
    range.selectNodeContents(bubble);
    const text = range.getBoundingClientRect();
    const box = bubble.getBoundingClientRect();
    return {scroll: bubble.scrollWidth, client: bubble.clientWidth, width: bubble.offsetWidth,
            lines: Math.round(bubble.clientHeight / (14 * 1.4)),
            text: [text.left, text.right], box: [box.left, box.right]};)",
                       "overlay", 20s);
  ASSERT_TRUE(report.has_value()) << report.error();
  const auto& r = *report;
  EXPECT_LE(r["width"].get<double>(), 320 + 2 * 14) << r.dump();  // at its widest, padding included
  EXPECT_LE(r["scroll"].get<double>(), r["client"].get<double>()) << r.dump();
  EXPECT_GE(r["text"][0].get<double>(), r["box"][0].get<double>()) << r.dump();
  EXPECT_LE(r["text"][1].get<double>(), r["box"][1].get<double>()) << r.dump();
  EXPECT_GT(r["lines"].get<double>(), 3) << r.dump();
}

}  // namespace
}  // namespace brumeau
