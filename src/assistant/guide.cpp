#include "assistant/guide.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <thread>

#include "answer.h"
#include "brain/history.h"
#include "brain/point.h"
#include "shell_bridge/link.h"
#include "util/diag.h"
#include "util/threads.h"

namespace brumeau {

std::atomic<bool> GUIDE_ACTIVE{false};
std::atomic<std::uint64_t> GUIDE_GEN{0};

static_assert(GUIDE_PROMPT.size() == 486, "the guide prompt is sent byte for byte");

namespace {

void log_line(std::string_view what, std::string_view detail) {
  diag(std::string(what) + ": " + std::string(detail));
}

enum class StepOutcome {
  Dropped,  // failed or silent: keep watching against the same previous size
  Shown,    // shown and paused: the next screenshot is a new baseline
  Ended,
};

class GuideLoop {
 public:
  GuideLoop(webshell::Shell& shell, std::uint64_t generation, const GuideSteps& steps)
      : shell_(shell), generation_(generation), steps_(steps) {}

  void run() {
    steps_.timing.sleep(GUIDE_FIRST_WAIT);
    auto reference = steps_.timing.now();
    if (!GUIDE_ACTIVE.load()) return;
    bool change_pending = false;
    // No previous size: the next screenshot is a new baseline.
    bool have_previous = false;
    std::uint64_t previous = 0;

    while (true) {
      if (!current()) return;
      // Tested once a pass, before its wait: the loop ends 300 to about 303 s after the last
      // change.
      const auto idle =
          std::chrono::duration_cast<std::chrono::seconds>(steps_.timing.now() - reference);
      if (idle >= GUIDE_IDLE_LIMIT) return;
      steps_.timing.sleep(GUIDE_PASS_WAIT);
      if (!may_act()) return;

      auto capture = steps_.take_screenshot();
      if (!capture) {
        log_line("guide stopped", capture.error());
        return;
      }
      const std::uint64_t size = screenshot_size(capture->path);

      bool baseline_cleared = false;
      if (have_previous) {
        if (relative_change(previous, size) > GUIDE_CHANGE_THRESHOLD) {
          reference = steps_.timing.now();
          change_pending = true;
        } else if (change_pending) {
          // Settled: this screenshot is within the threshold of the changed one.
          if (!may_act()) return;
          change_pending = false;
          switch (step(*capture)) {
            case StepOutcome::Ended:
              return;
            case StepOutcome::Shown:
              baseline_cleared = true;
              break;
            case StepOutcome::Dropped:
              break;
          }
        }
      }
      have_previous = !baseline_cleared;
      previous = size;
      if (!GUIDE_ACTIVE.load()) return;
    }
  }

 private:
  bool current() const { return GUIDE_GEN.load() == generation_; }
  bool may_act() const { return GUIDE_ACTIVE.load() && current(); }

  StepOutcome step(const Capture& capture) {
    auto answer =
        steps_.ask_model(GUIDE_PROMPT, capture, brain::ProgressCallback{&ignore_partial, nullptr});
    if (!answer) {
      log_line("guide step failed", answer.error());
      return StepOutcome::Dropped;
    }
    // Silence wins over the end marker: an answer holding both is dropped and the loop goes on.
    if (answer->find(GUIDE_SILENT_MARKER) != std::string::npos) return StepOutcome::Dropped;
    const bool finished = answer->find(GUIDE_END_MARKER) != std::string::npos;
    brain::ParsedAnswer parsed = brain::parse_point(remove_all(*answer, GUIDE_END_MARKER));
    brain::record_exchange(GUIDE_HISTORY_QUESTION, parsed.text);
    // A loop that lost its turn during the model call keeps the answer in the history only.
    if (!may_act()) return StepOutcome::Ended;
    show_answer(shell_, parsed, capture, std::nullopt);
    if (finished) return StepOutcome::Ended;
    // Changes made while the user reads the answer are not news.
    steps_.timing.sleep(GUIDE_ANSWER_PAUSE);
    return StepOutcome::Shown;
  }

  webshell::Shell& shell_;
  const std::uint64_t generation_;
  const GuideSteps& steps_;
};

}  // namespace

GuideTiming real_guide_timing() {
  return GuideTiming{
      [](std::chrono::milliseconds span) { std::this_thread::sleep_for(span); },
      [] { return std::chrono::steady_clock::now(); },
  };
}

void start_guide_followup(webshell::Shell& shell) {
  if (!GUIDE_ACTIVE.load()) return;
  const std::uint64_t generation = GUIDE_GEN.fetch_add(1) + 1;
  // The shell lives for the whole process, so the detached loop may hold on to it.
  (void)start_detached("guide", [&shell, generation] { run_guide(shell, generation); });
}

void run_guide(webshell::Shell& shell, std::uint64_t generation) {
  run_guide_timed(shell, generation, real_guide_timing());
}

void run_guide_timed(webshell::Shell& shell, std::uint64_t generation, const GuideTiming& timing) {
  // The loop's connection is its own, like every link pass's, with a context of its own.
  dbus::ThreadContext context;
  auto connection = dbus::open_session_bus();
  if (!connection) {
    log_line("guide stopped", connection.error());
    return;
  }
  auto proxy = build_shell_proxy(std::move(*connection));
  if (!proxy) {
    log_line("guide stopped", proxy.error());
    return;
  }
  GuideSteps steps;
  steps.timing = timing;
  steps.take_screenshot = [&proxy] { return take_screenshot(*proxy); };
  steps.ask_model = [](std::string_view question, const Capture& capture,
                       brain::ProgressCallback progress) {
    return brain::ask_model(question, capture.path, capture.width, capture.height, progress);
  };
  run_guide_with(shell, generation, steps);
}

void run_guide_with(webshell::Shell& shell, std::uint64_t generation, const GuideSteps& steps) {
  GuideLoop(shell, generation, steps).run();
}

std::uint64_t screenshot_size(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<std::uint64_t>(size);
}

double relative_change(std::uint64_t previous, std::uint64_t current) {
  const double before = static_cast<double>(previous);
  const double now = static_cast<double>(current);
  return std::abs(now - before) / std::max(before, 1.0);
}

std::string remove_all(std::string_view answer, std::string_view marker) {
  std::string out;
  out.reserve(answer.size());
  while (true) {
    const std::size_t at = answer.find(marker);
    if (at == std::string_view::npos) break;
    out.append(answer.substr(0, at));
    answer.remove_prefix(at + marker.size());
  }
  out.append(answer);
  return out;
}

void ignore_partial(void*, std::string_view) {}

}  // namespace brumeau
