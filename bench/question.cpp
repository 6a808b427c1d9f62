// Question pipeline timings: how soon the page hears "thinking" after an Ask, and whether the
// element listing and the screenshot overlap.
//
// 1. Overlap: handle_question_with with stand-in steps whose listing takes 300 ms and whose
//    screenshot takes 400 ms; prints when the model was asked, counted from the start of the
//    question (about 400 ms when the two overlap, 700 ms when they run in turn).
// 2. Ask to "thinking": under a virtual display with a private session bus, this program owns the
//    extension's bus name itself (answering Screenshot with a real image) and sends Ask signals
//    one at a time into the real ask listener, running in its link loop, and the real App with a
//    small page. The question then runs on: the scripted `claude` (tests/fakes/claude-scripted)
//    answers and the agent's stand-in interpreter lists nothing. The sender notes the wall-clock
//    time of each Ask; the page notes when its "thinking" handler ran (Date.now(), whole
//    milliseconds, so each delay is taken at the middle of its millisecond, ±0.5 ms). Prints the
//    median, 90th percentile and extremes. It prints figures and asserts nothing.
//
// Usage: bench_question [asks]
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "assistant/listeners.h"
#include "assistant/question.h"
#include "bench_support.h"
#include "brain/history.h"
#include "shell_bridge/link.h"
#include "shell_interface_xml.h"
#include "support/display.h"
#include "support/fake_shell.h"
#include "support/name_owner.h"
#include "support/question_rig.h"

namespace brumeau::bench {
namespace {

using namespace std::chrono_literals;
using test::WindowHarness;

double percentile(const std::vector<double>& sorted, double p) {
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

// --- 1. Overlap of the listing and the screenshot.

void overlap() {
  constexpr int RUNS = 5;
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  brain::CONVERSATIONS.reset();
  test::FakeShell shell;
  std::vector<double> model_at;
  for (int run = 0; run < RUNS; ++run) {
    std::chrono::steady_clock::time_point start;
    QuestionSteps steps;
    steps.list_elements = [] {
      std::this_thread::sleep_for(300ms);
      return std::vector<Element>{{"0.1", "champ", "Nom", ""}};
    };
    steps.take_screenshot = []() -> dbus::Result<Capture> {
      std::this_thread::sleep_for(400ms);
      return Capture{"/shot.png", {0, 0, 1920, 1080}, 1920, 1080};
    };
    steps.ask_model = [&](std::string_view, const Capture&, brain::ProgressCallback) {
      model_at.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      return brain::ModelResult(std::string("ok"));
    };
    steps.run_script = [](std::span<const std::string_view>) {
      return std::expected<std::string, std::string>(std::string());
    };
    steps.ask_consent = [](const ConsentPrompt& prompt) {
      prompt.show(1);
      prompt.after();
      return Consent::refused;
    };
    steps.speak = [](std::string) {};
    steps.start_guide_followup = [](webshell::Shell&) {};
    start = std::chrono::steady_clock::now();
    handle_question_with(shell, steps, "Q", false);
  }
  brain::CONVERSATIONS.reset();
  std::sort(model_at.begin(), model_at.end());
  std::printf("listing 300 ms beside a screenshot of 400 ms, %d questions\n", RUNS);
  std::printf("  model asked after  median %.1f ms, min %.1f, max %.1f (in turn: 700 ms)\n",
              percentile(model_at, 50), model_at.front(), model_at.back());
}

// --- 2. Ask to the page's "thinking".

constexpr const char* PAGE = R"html(
<script type="module">
import {listen} from '/ipc.js';
const at = [];
let answers = 0;
listen('thinking', () => { at.push(Date.now()); });
listen('answer', () => { answers += 1; });
window.bench = {
  at,
  get answers() { return answers; },
  now() { return Date.now(); },
};
</script>
)html";

// The extension as far as a question sees it: its bus name and interface, with Screenshot naming
// `shot` and the other methods unknown; Ask is the benchmark's. Calls are answered on the main
// context, which the main thread iterates.
std::expected<std::unique_ptr<test::NameOwner>, std::string> stand_in_for_extension(
    const std::string& address, const std::string& shot) {
  return test::NameOwner::start(
      address, SHELL_NAME, SHELL_PATH, SHELL_INTERFACE_XML,
      [shot](const char* method, GVariant*, GDBusMethodInvocation* invocation) {
        if (std::string_view(method) == "Screenshot") {
          g_dbus_method_invocation_return_value(
              invocation, g_variant_new("(siiiiii)", shot.c_str(), 0, 0, 1920, 1080, 1920, 1080));
        } else {
          g_dbus_method_invocation_return_dbus_error(
              invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        }
      });
}

double wall_ms() { return static_cast<double>(g_get_real_time()) / 1000.0; }

int ask_to_thinking(int asks) {
  auto& session = test::display_session();
  ScriptedQuestion question({"ok"});
  const auto& shot = question.shot;
  brain::CONVERSATIONS.reset();

  WindowHarness harness(test::test_page_config(PAGE));
  if (!harness.wait_loaded() || !harness.wait_for_js("window.bench !== undefined", 10s)) {
    std::fprintf(stderr, "question: the page did not load\n");
    return 1;
  }
  auto source = stand_in_for_extension(session.bus.address(), shot.string());
  if (!source) {
    std::fprintf(stderr, "question: cannot stand in for the extension: %s\n",
                 source.error().c_str());
    return 1;
  }
  std::jthread link(
      [&](std::stop_token stop) { run_shell_link_until(harness.app(), listen_ask, 100ms, stop); });
  if (!test::wait_for_match_rule(session.bus, "member='Ask'")) {
    std::fprintf(stderr, "question: the ask listener did not come up\n");
    return 1;
  }

  std::vector<double> sent_at;
  for (int i = 0; i < asks; ++i) {
    sent_at.push_back(wall_ms());
    const std::string question = "question " + std::to_string(i);
    (*source)->emit("Ask", g_variant_new("(s)", question.c_str()));
    (*source)->flush();
    // One question at a time: the next Ask goes once the page has the answer.
    bool answered = test::run_until(
        [&] {
          auto n = harness.evaluate("window.bench.answers");
          return n && n->is_number_integer() && n->get<int>() > i;
        },
        60s);
    if (!answered) {
      std::fprintf(stderr, "question: no answer to Ask %d\n", i);
      break;
    }
  }
  auto times = harness.evaluate("window.bench.at", "overlay", 30s);
  link.request_stop();
  link.join();
  brain::CONVERSATIONS.reset();
  if (!times || !times->is_array()) {
    std::fprintf(stderr, "question: cannot read what the page received\n");
    return 1;
  }
  std::vector<double> delays;
  for (size_t k = 0; k < times->size() && k < sent_at.size(); ++k)
    delays.push_back((*times)[k].get<double>() + 0.5 - sent_at[k]);
  std::sort(delays.begin(), delays.end());
  std::printf("Ask to the page's \"thinking\" handler, %zu of %d asks\n", delays.size(), asks);
  if (!delays.empty()) {
    std::printf("  delay median       %.1f ms (goal: under 5 ms)\n", percentile(delays, 50));
    std::printf("  delay p90          %.1f ms\n", percentile(delays, 90));
    std::printf("  delay min / max    %.1f / %.1f ms\n", delays.front(), delays.back());
  }
  return 0;
}

}  // namespace
}  // namespace brumeau::bench

int main(int argc, char** argv) {
  int asks = 30;
  if (argc > 1) {
    auto [end, ec] =
        std::from_chars(argv[1], argv[1] + std::char_traits<char>::length(argv[1]), asks);
    if (ec != std::errc{} || *end != '\0' || asks < 1 || asks > 1000 || argc > 2) {
      std::fprintf(stderr, "usage: bench_question [asks 1..1000]\n");
      return 2;
    }
  }
  brumeau::bench::overlap();
  return brumeau::bench::ask_to_thinking(asks);
}
