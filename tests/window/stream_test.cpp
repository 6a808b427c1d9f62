// A long answer streamed into the real web views: pages slow to take each growing text get the
// newest one, in order among the other events, and nothing piles up for them on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "answer.h"
#include "assistant/question.h"
#include "support/display.h"

namespace brumeau {
namespace {

using namespace std::chrono_literals;
using test::WindowHarness;
using webshell::Json;

// Every event the page hears, as [name, value]: a partial by its length, a tick by its number, an
// answer by its text's length. A partial keeps the page busy for window.busyMs.
constexpr const char* RECORDING_PAGE = R"html(
<script type="module">
import {listen} from '/ipc.js';
window.got = [];
window.busyMs = 0;
listen('partial', (e) => {
  window.got.push(['partial', e.payload.length]);
  const end = performance.now() + window.busyMs;
  while (performance.now() < end) {}
});
listen('tick', (e) => window.got.push(['tick', e.payload]));
listen('answer', (e) => window.got.push(['answer', e.payload.text.length]));
window.ready = true;
</script>
)html";

// The overlay and a second window with the same page.
webshell::AppConfig two_pages() {
  auto config = test::test_page_config(RECORDING_PAGE);
  auto quick = config.windows.front();
  quick.label = "quick";
  quick.title = "quick";
  config.windows.push_back(quick);
  return config;
}

bool ready(WindowHarness& h, const char* label) {
  return h.wait_loaded(label) && h.wait_for_js("window.ready === true", 10s, label);
}

TEST(StreamedAnswer, SlowPageGetsTheNewestTextInOrderAndNothingPilesUp) {
  WindowHarness h(two_pages());
  ASSERT_TRUE(ready(h, "overlay")) << h.load_error().value_or("time-out");
  ASSERT_TRUE(ready(h, "quick")) << h.load_error().value_or("time-out");
  ASSERT_TRUE(h.evaluate("window.busyMs = 20").has_value());

  // Partial k is the text of k pieces; tick k follows partial k, every 100 partials.
  constexpr int PARTIALS = 2000;
  constexpr int TICK_EVERY = 100;
  const std::string piece = "un mot ";
  std::atomic<size_t> most_waiting = 0;
  std::atomic<bool> done = false;
  std::thread stream([&] {
    std::string text;
    PartialStream partial(h.app());
    for (int k = 1; k <= PARTIALS; ++k) {
      text += piece;
      emit_partial(&partial, text);
      for (const char* label : {"overlay", "quick"}) {
        size_t waiting = h.app().waiting_events(label, "partial");
        if (waiting > most_waiting) most_waiting = waiting;
      }
      if (k % TICK_EVERY == 0) (void)h.app().emit("tick", Json(k));
    }
    (void)emit_answer(h.app(), Json{{"text", text}});
    done = true;
  });
  auto answered = [&](const char* label) {
    return h.wait_for_js("window.got.length > 0 && window.got.at(-1)[0] === 'answer'", 60s, label);
  };
  bool both = answered("overlay") && answered("quick");
  stream.join();
  ASSERT_TRUE(both);
  EXPECT_LE(most_waiting.load(), 1u) << "never more than one undelivered partial per page";

  const size_t final_length = PARTIALS * piece.size();
  for (const char* label : {"overlay", "quick"}) {
    SCOPED_TRACE(label);
    auto got = h.evaluate("window.got", label);
    ASSERT_TRUE(got.has_value()) << got.error();
    // Each event's place in the order sent: partial k at 2k, tick k at 2k + 1, the answer last.
    std::vector<long> places;
    int partials = 0, ticks = 0;
    for (const auto& [i, event] : got->items()) {
      const auto name = event[0].get<std::string>();
      const auto value = event[1].get<long>();
      if (name == "partial") {
        ASSERT_EQ(value % static_cast<long>(piece.size()), 0) << "at " << i;
        places.push_back(2 * (value / static_cast<long>(piece.size())));
        ++partials;
      } else if (name == "tick") {
        places.push_back(2 * value + 1);
        ++ticks;
      } else {
        ASSERT_EQ(name, "answer");
        EXPECT_EQ(value, static_cast<long>(final_length));
        places.push_back(4 * PARTIALS);
      }
    }
    EXPECT_TRUE(std::is_sorted(places.begin(), places.end()) &&
                std::adjacent_find(places.begin(), places.end()) == places.end())
        << "events out of order: " << got->dump();
    EXPECT_EQ(ticks, PARTIALS / TICK_EVERY) << "every other event arrives";
    auto last_partial = std::find_if(got->rbegin(), got->rend(),
                                     [](const Json& event) { return event[0] == "partial"; });
    ASSERT_NE(last_partial, got->rend());
    EXPECT_EQ((*last_partial)[1], final_length) << "the page's last partial is the newest text";
    if (std::string(label) == "overlay") {
      EXPECT_LT(partials, PARTIALS / 2) << "the slow page was spared texts it had no time for";
    }
  }
}

TEST(StreamedAnswer, PageWhoseProcessEndsWhileBusyStillGetsLaterEvents) {
  WindowHarness h(test::test_page_config(RECORDING_PAGE));
  ASSERT_TRUE(ready(h, "overlay")) << h.load_error().value_or("time-out");
  ASSERT_TRUE(h.evaluate("window.busyMs = 60000").has_value());
  PartialStream partial(h.app());
  emit_partial(&partial, "bloqué");
  ASSERT_TRUE(
      test::run_until([&] { return h.app().waiting_events("overlay", "partial") == 0; }, 10s))
      << "the first partial is handed to the page, which then stays busy with it";
  emit_partial(&partial, "bloqué encore");
  (void)h.app().emit("tick", Json(1));
  emit_partial(&partial, "bloqué encore et encore");
  test::run_for(200ms);
  EXPECT_EQ(h.app().waiting_events("overlay", "partial"), 1u) << "the newer one replaced the older";
  EXPECT_EQ(h.app().waiting_events("overlay", "tick"), 1u);

  webkit_web_view_terminate_web_process(h.view());
  ASSERT_TRUE(test::run_until([&] { return h.app().waiting_events("overlay", "tick") == 0; }, 30s))
      << "what waited behind the lost page is handed on";
  webkit_web_view_reload(h.view());
  ASSERT_TRUE(ready(h, "overlay"));
  (void)h.app().emit("tick", Json(2));
  EXPECT_TRUE(h.wait_for_js("window.got.length === 1 && window.got[0][1] === 2", 10s))
      << h.evaluate("JSON.stringify(window.got)").value_or(Json()).dump();
}

TEST(StreamedAnswer, TextsReachThePageAsSentOrMadeValid) {
  WindowHarness h(test::test_page_config());
  ASSERT_TRUE(h.wait_loaded()) << h.load_error().value_or("time-out");
  ASSERT_TRUE(h.wait_for_js("window.ipc"));
  ASSERT_TRUE(h.call("window.texts = []; ipc.listen('partial', (e) => texts.push(e.payload)); "
                     "return true;")
                  .has_value());
  const std::pair<std::string, std::string> cases[] = {
      {"é\u2028\");alert(1)//</script>", "é\u2028\");alert(1)//</script>"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"a\xff", "a\uFFFD"},
      {"", ""},
  };
  // One at a time, each the start of an answer of its own: each is the newest when it is sent.
  for (size_t i = 0; i < std::size(cases); ++i) {
    PartialStream partial(h.app());
    emit_partial(&partial, cases[i].first);
    ASSERT_TRUE(h.wait_for_js("window.texts.length === " + std::to_string(i + 1)));
    EXPECT_EQ(*h.evaluate("window.texts.at(-1)"), Json(cases[i].second)) << "case " << i;
  }
}

}  // namespace
}  // namespace brumeau
