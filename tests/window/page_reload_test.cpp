// A page whose web process dies, under a virtual display with the real WebKitGTK: the shell says so
// on standard error, tells the program, loads the page again and the page shows the next answer;
// the event lane and the page's pending calls are freed from the dead page; a page that keeps
// dying is loaded again only so many times within the span, then given up.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/display.h"
#include "support/shell_mock.h"
#include "support/temp.h"

namespace brumeau {
namespace {

using namespace std::chrono_literals;
using test::WindowHarness;
using webshell::CommandCallPtr;
using webshell::Json;
using webshell::PageReloadPolicy;
using webshell::Shell;

constexpr std::string_view DIED = "brumeau: the web process of the page of window overlay ";
constexpr std::string_view GAVE_UP = ", the page is not loaded again";
constexpr std::string_view RELOADING = "; loading the page again in ";

// The web processes WebKitGTK started for this process: it spawns them itself, as its children.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = test::read_file(entry.path() / "stat");
    const auto end = stat.rfind(") ");
    if (end == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + end + 2, "%c %d", &state, &parent) != 2) continue;
    if (parent != getpid() || state == 'Z') continue;
    const std::string command = test::read_file(entry.path() / "cmdline");
    const std::string program = command.substr(0, command.find('\0'));
    if (std::filesystem::path(program).filename() == "WebKitWebProcess")
      found.push_back(std::stoi(name));
  }
  return found;
}

enum class Death { killed, terminated_through_webkit };

struct DeathCase {
  const char* name;
  Death how;
  const char* reason;  // as the line on standard error gives it
};
void PrintTo(const DeathCase& c, std::ostream* out) { *out << c.name; }

// Ends the web process of `view`; false when there was none to end.
bool end_web_process(WebKitWebView* view, Death how) {
  if (how == Death::terminated_through_webkit) {
    webkit_web_view_terminate_web_process(view);
    return true;
  }
  const auto processes = web_processes();
  for (pid_t pid : processes) ::kill(pid, SIGKILL);
  return !processes.empty();
}

// What the test hears of a web view: finished loads and the deaths of its web process.
class PageWatch {
 public:
  explicit PageWatch(WebKitWebView* view) : view_(view) {
    g_signal_connect(view, "load-changed", G_CALLBACK(&PageWatch::load_changed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&PageWatch::terminated), this);
  }
  ~PageWatch() { g_signal_handlers_disconnect_by_data(view_, this); }
  PageWatch(const PageWatch&) = delete;
  PageWatch& operator=(const PageWatch&) = delete;

  int loads = 0;
  int deaths = 0;
  std::chrono::steady_clock::time_point last_load{};

 private:
  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* watch = static_cast<PageWatch*>(data);
    if (event != WEBKIT_LOAD_FINISHED) return;
    ++watch->loads;
    watch->last_load = std::chrono::steady_clock::now();
  }
  static void terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    ++static_cast<PageWatch*>(data)->deaths;
  }
  WebKitWebView* view_;
};

// Runs the main loop until what was posted to the main thread before now has run.
bool drain_main_queue(Shell& shell) {
  bool reached = false;
  shell.post_to_main([&reached] { reached = true; });
  return test::run_until([&] { return reached; }, 10s);
}

std::string bubble_is(const std::string& text) {
  return "document.getElementById('bubble').textContent === " + Json(text).dump();
}

class PageDeath : public ::testing::TestWithParam<DeathCase> {};

INSTANTIATE_TEST_SUITE_P(Deaths, PageDeath,
                         ::testing::Values(DeathCase{"Killed", Death::killed, "crashed"},
                                           DeathCase{"TerminatedThroughWebKit",
                                                     Death::terminated_through_webkit,
                                                     "was terminated by the API"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The real page, the real reload policy: the page comes back by itself, and the answer after the
// death is typed into the new page's bubble.
TEST_P(PageDeath, ThePageComesBackAndShowsTheNextAnswer) {
  test::StderrCapture err;
  std::vector<std::string> lost;
  bool lost_off_main = false;
  WindowHarness h;
  h.app().set_page_lost_handler([&](const std::string& label) {
    lost.push_back(label);
    lost_off_main |= !h.app().on_main_thread();
  });
  PageWatch watch(h.view());
  ASSERT_TRUE(h.wait_loaded()) << h.load_error().value_or("time-out");
  ASSERT_TRUE(h.wait_for_js("window.brumeau", 20s));
  // Something on screen first, so that the page seen afterwards is known to be a new one.
  ASSERT_TRUE(h.app().emit("answer", Json{{"text", "Avant."}}).has_value());
  ASSERT_TRUE(h.wait_for_js(bubble_is("Avant."), 20s));

  ASSERT_TRUE(end_web_process(h.view(), GetParam().how)) << "no web process found";
  ASSERT_TRUE(test::run_until([&] { return watch.deaths == 1; }, 20s));
  const std::string died = std::string(DIED) + GetParam().reason + std::string(RELOADING);
  EXPECT_EQ(err.count_lines(died), 1u) << err.text();
  EXPECT_EQ(lost, std::vector<std::string>{"overlay"});
  EXPECT_FALSE(lost_off_main);

  ASSERT_TRUE(test::run_until([&] { return watch.loads == 2; }, 30s)) << err.text();
  ASSERT_TRUE(h.wait_for_js("window.brumeau", 20s));
  EXPECT_EQ(*h.evaluate("document.getElementById('bubble').textContent"), "");
  const std::string after = "Après la relance, je suis toujours là.";
  ASSERT_TRUE(h.app().emit("answer", Json{{"text", after}}).has_value());
  EXPECT_TRUE(h.wait_for_js(bubble_is(after), 20s))
      << h.evaluate("document.getElementById('bubble').textContent").value_or("?");
  EXPECT_EQ(watch.deaths, 1);
  EXPECT_EQ(err.count_lines(std::string(DIED)), 1u) << err.text();
}

// A page that is stuck in an event of which only the newest counts holds back the events after
// it. Its death frees the lane: what waited, and what is sent while no page is there, is dropped,
// and the page loaded again gets the events sent to it.
TEST_P(PageDeath, TheLaneOfTheDeadPageWaitsNoMoreAndKeepsNothing) {
  WindowHarness h(test::test_page_config(R"(<script type="module">
    import {listen} from '/ipc.js';
    listen('hang', () => { for (;;) {} });
    listen('after', (e) => (window.after ??= []).push(e.payload));
    window.ready = true;
  </script>)"));
  PageWatch watch(h.view());
  auto& app = h.app();
  ASSERT_TRUE(h.wait_loaded()) << h.load_error().value_or("time-out");
  ASSERT_TRUE(h.wait_for_js("window.ready"));

  ASSERT_TRUE(app.emit_newest("hang", [] { return Json(true); }).has_value());
  ASSERT_TRUE(test::run_until([&] { return app.waiting_events("overlay", "hang") == 0; }, 10s));
  ASSERT_TRUE(app.emit("after", Json(1)).has_value());
  ASSERT_TRUE(drain_main_queue(app));
  ASSERT_EQ(app.waiting_events("overlay", "after"), 1u) << "held back by the stuck page";

  ASSERT_TRUE(end_web_process(h.view(), GetParam().how)) << "no web process found";
  ASSERT_TRUE(test::run_until([&] { return watch.deaths == 1; }, 20s));
  EXPECT_EQ(app.waiting_events("overlay", "after"), 0u);
  // No page is there: nothing waits for one.
  ASSERT_TRUE(app.emit("after", Json(2)).has_value());
  ASSERT_TRUE(app.emit_newest("after", [] { return Json(-2); }).has_value());
  EXPECT_EQ(app.waiting_events("overlay", "after"), 0u);

  ASSERT_TRUE(test::run_until([&] { return watch.loads == 2; }, 30s));
  ASSERT_TRUE(h.wait_for_js("window.ready"));
  ASSERT_TRUE(app.emit_newest("after", [] { return Json(3); }).has_value());
  ASSERT_TRUE(app.emit("after", Json(4)).has_value());
  ASSERT_TRUE(app.emit("after", Json(5)).has_value());
  ASSERT_TRUE(h.wait_for_js("window.after && window.after.length >= 3"))
      << "waiting: " << app.waiting_events("overlay", "after");
  EXPECT_EQ(*h.evaluate("window.after"), Json::parse("[3,4,5]"));
}

// Calls the dead page made and the program still holds settle without harm, before and after the
// page is back, and none of their replies reaches the new page's own call.
TEST(PageDeathCommands, CallsOfTheDeadPageSettleAndTheNewPageGetsOnlyItsOwnReply) {
  std::vector<CommandCallPtr> held;
  WindowHarness h(test::test_page_config(), [&held](Shell&, const CommandCallPtr& call) {
    if (call->name() != "hold") return false;
    held.push_back(call);
    return true;
  });
  PageWatch watch(h.view());
  ASSERT_TRUE(h.wait_loaded()) << h.load_error().value_or("time-out");
  ASSERT_TRUE(h.wait_for_js("window.ipc"));
  ASSERT_TRUE(
      h.evaluate("ipc.invoke('hold', {n: 1}); ipc.invoke('hold', {n: 2}); true").has_value());
  ASSERT_TRUE(test::run_until([&] { return held.size() == 2; }, 10s));

  ASSERT_TRUE(end_web_process(h.view(), Death::killed)) << "no web process found";
  ASSERT_TRUE(test::run_until([&] { return watch.deaths == 1; }, 20s));
  // Settled while no page is there.
  held[0]->resolve(Json("to nobody"));
  ASSERT_TRUE(drain_main_queue(h.app()));

  ASSERT_TRUE(test::run_until([&] { return watch.loads == 2; }, 30s));
  ASSERT_TRUE(h.wait_for_js("window.ipc"));
  ASSERT_TRUE(h.evaluate("ipc.invoke('hold', {n: 3}).then((v) => { window.got = v; },"
                         " (e) => { window.got = 'rejected: ' + e; }); true")
                  .has_value());
  ASSERT_TRUE(test::run_until([&] { return held.size() == 3; }, 10s));
  EXPECT_EQ(held[2]->args(), (Json{{"n", 3}}));
  // Settled, and dropped without a reply, while the new page waits for its own.
  held[1].reset();
  held[0]->reject(Json("twice"));
  ASSERT_TRUE(drain_main_queue(h.app()));
  EXPECT_EQ(*h.evaluate("window.got === undefined"), true);
  held[2]->resolve(Json("fresh"));
  ASSERT_TRUE(h.wait_for_js("window.got !== undefined"));
  EXPECT_EQ(*h.evaluate("window.got"), "fresh");
}

// A load asked for by someone else while the shell waits to load the page again brings the page
// back: the shell's own reload would replace the page that is already there.
TEST(PageDeathReloadedElsewhere, ALoadBeforeTheWaitIsOverStandsForTheShellsOwn) {
  // Long enough for the other load to start first on a loaded machine too.
  constexpr auto WAIT = 8s;
  webshell::AppConfig config = test::test_page_config();
  config.page_reload.delay = WAIT;
  WindowHarness h(std::move(config));
  PageWatch watch(h.view());
  ASSERT_TRUE(h.wait_loaded()) << h.load_error().value_or("time-out");
  ASSERT_TRUE(end_web_process(h.view(), Death::terminated_through_webkit));
  ASSERT_TRUE(test::run_until([&] { return watch.deaths == 1; }, 20s));
  const auto died = std::chrono::steady_clock::now();
  webkit_web_view_reload(h.view());
  ASSERT_TRUE(test::run_until([&] { return watch.loads == 2; }, 30s));
  ASSERT_TRUE(h.wait_for_js("window.ipc"));
  ASSERT_TRUE(
      h.call("ipc.listen('tick', (e) => { window.tick = e.payload; }); return true;").has_value());

  // Well past the shell's wait: its reload would have come by now.
  const auto over = died + WAIT + 1s;
  test::run_until([&] { return std::chrono::steady_clock::now() >= over; }, WAIT + 10s);
  EXPECT_EQ(watch.loads, 2);
  ASSERT_TRUE(h.app().emit("tick", Json(7)).has_value());
  EXPECT_TRUE(h.wait_for_js("window.tick === 7"));
}

struct KeepsDying {
  const char* name;
  PageReloadPolicy policy;
  // Before each death: whether the test first lets the policy's span pass since the page came
  // back.
  std::vector<bool> span_passes_first;
  size_t reloads;  // the last death is given up
};

void PrintTo(const KeepsDying& c, std::ostream* out) { *out << c.name; }

class PageKeepsDying : public ::testing::TestWithParam<KeepsDying> {};

INSTANTIATE_TEST_SUITE_P(Policies, PageKeepsDying,
                         ::testing::Values(
                             // Deaths one after the other: the limit, then no more.
                             KeepsDying{"AtOnce", {20ms, 3, 60s}, {false, false, false, false}, 3},
                             // Only the reloads within the span count: a death after it is loaded
                             // again, and the one right after that reload is one too many.
                             // The span leaves a loaded machine room to load the page
                             // between a reload and the death right after it.
                             KeepsDying{"NowAndThen", {20ms, 1, 12s}, {false, true, false}, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(PageKeepsDying, IsLoadedAgainWithinTheLimitThenGivenUpOnce) {
  const KeepsDying& c = GetParam();
  test::StderrCapture err;
  size_t lost = 0;
  webshell::AppConfig config = test::test_page_config();
  config.page_reload = c.policy;
  WindowHarness h(std::move(config));
  h.app().set_page_lost_handler([&lost](const std::string&) { ++lost; });
  PageWatch watch(h.view());
  ASSERT_TRUE(h.wait_loaded()) << h.load_error().value_or("time-out");

  for (size_t death = 0; death < c.span_passes_first.size(); ++death) {
    SCOPED_TRACE("death " + std::to_string(death + 1));
    ASSERT_TRUE(test::run_until([&] { return watch.loads == static_cast<int>(death) + 1; }, 30s))
        << err.text();
    if (c.span_passes_first[death]) {
      // The shell took the time of that reload before the load this test saw end.
      const auto passed = watch.last_load + c.policy.span + 200ms;
      ASSERT_TRUE(test::run_until([&] { return std::chrono::steady_clock::now() >= passed; },
                                  c.policy.span + 10s));
    }
    ASSERT_TRUE(end_web_process(h.view(), Death::terminated_through_webkit));
    ASSERT_TRUE(test::run_until([&] { return watch.deaths == static_cast<int>(death) + 1; }, 20s));
  }
  EXPECT_EQ(lost, c.span_passes_first.size());
  // Each death has its line: the reloads', then the one given up.
  EXPECT_EQ(err.count_lines(std::string(DIED)), c.span_passes_first.size()) << err.text();
  size_t reloading = 0, given_up = 0;
  {
    std::istringstream lines(err.text());
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with(DIED)) continue;
      reloading += line.find(RELOADING) != std::string::npos;
      given_up += line.ends_with(GAVE_UP);
    }
  }
  EXPECT_EQ(reloading, c.reloads) << err.text();
  EXPECT_EQ(given_up, 1u) << err.text();

  // Many times the reload's wait: nothing loads the page again.
  test::run_for(c.policy.delay * 25 + 500ms);
  EXPECT_EQ(watch.loads, static_cast<int>(c.reloads) + 1);
  EXPECT_EQ(webkit_web_view_is_loading(h.view()), FALSE);
  // A page given up on gathers no events.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(h.app().emit("tick", Json(i)).has_value());
  ASSERT_TRUE(h.app().emit_newest("text", [] { return Json("x"); }).has_value());
  EXPECT_EQ(h.app().waiting_events("overlay", "tick"), 0u);
  EXPECT_EQ(h.app().waiting_events("overlay", "text"), 0u);
  EXPECT_EQ(err.count_lines(std::string(DIED)), c.span_passes_first.size()) << err.text();
}

}  // namespace
}  // namespace brumeau
