#pragma once
// Guide mode: after an answered question, a loop that watches the screen and, once it has changed
// and settled, asks the model what just happened and what comes next.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "brain/model.h"
#include "shell_bridge/capture.h"
#include "webshell/shell.h"

namespace brumeau {

// Whether guide mode is on (the tray's "Mode guide" item).
extern std::atomic<bool> GUIDE_ACTIVE;
// The generation of the guide loop that may act; only ever increased by 1. A loop acts while the
// counter still holds its own generation, so any increase ends the running ones.
extern std::atomic<std::uint64_t> GUIDE_GEN;

// The loop's rhythm: a first wait before watching, one screenshot a pass, a pause after each shown
// answer (the user is reading it), and the end after this long without a change.
inline constexpr std::chrono::milliseconds GUIDE_FIRST_WAIT{8000};
inline constexpr std::chrono::milliseconds GUIDE_PASS_WAIT{3000};
inline constexpr std::chrono::milliseconds GUIDE_ANSWER_PAUSE{8000};
inline constexpr std::chrono::seconds GUIDE_IDLE_LIMIT{300};
// A screenshot whose file size moved by more than this share of the previous one is a change.
inline constexpr double GUIDE_CHANGE_THRESHOLD = 0.03;

// The question of every guide step.
inline constexpr std::string_view GUIDE_PROMPT =
    "[mode guide] l'utilisateur est en train de suivre tes indications. voici une nouvelle "
    "capture prise juste après un changement à l'écran. en une ou deux phrases : dis ce qui vient "
    "de se passer (par exemple « super, c'est envoyé ») puis l'étape suivante, en pointant "
    "l'élément concerné. si l'objectif est atteint ou a clairement échoué, dis-le et termine par "
    "[FIN]. si le changement n'a aucun rapport avec la tâche ou ne demande aucun commentaire, "
    "réponds uniquement [RIEN].";
// The model's two markers: say nothing, and end the guidance after this answer.
inline constexpr std::string_view GUIDE_SILENT_MARKER = "[RIEN]";
inline constexpr std::string_view GUIDE_END_MARKER = "[FIN]";
// What guide answers are recorded under in the history.
inline constexpr std::string_view GUIDE_HISTORY_QUESTION = "(suite du guidage)";

// Every wait of a loop and its clock, so that tests can run a loop without living through it.
struct GuideTiming {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
};
// The thread's own sleep and the monotonic clock.
GuideTiming real_guide_timing();

// What a loop does once its own connection is made.
struct GuideSteps {
  GuideTiming timing;
  std::function<dbus::Result<Capture>()> take_screenshot;
  std::function<brain::ModelResult(std::string_view question, const Capture& capture,
                                   brain::ProgressCallback progress)>
      ask_model;
};

// When guide mode is on: takes a new generation and starts run_guide with it on a detached
// thread. Returns at once.
void start_guide_followup(webshell::Shell& shell);

// The body of one guide loop's thread; returns when the loop ends.
void run_guide(webshell::Shell& shell, std::uint64_t generation);
// The same loop on the given timing: its own session-bus connection and proxy, the real
// screenshots and the real model.
void run_guide_timed(webshell::Shell& shell, std::uint64_t generation, const GuideTiming& timing);
// The loop after its connection is made: the waits, the change test and the guide steps.
void run_guide_with(webshell::Shell& shell, std::uint64_t generation, const GuideSteps& steps);

// The size of the file at `path`, or 0 when it cannot be read.
std::uint64_t screenshot_size(const std::string& path);
// |current - previous| / max(previous, 1), in double precision.
double relative_change(std::uint64_t previous, std::uint64_t current);
// `answer` with every occurrence of `marker` taken out.
std::string remove_all(std::string_view answer, std::string_view marker);

// A progress callback that drops what it is given: guide answers are not streamed to the page.
void ignore_partial(void* data, std::string_view text);

}  // namespace brumeau
