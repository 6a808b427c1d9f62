// The guide loop on a virtual clock: scripted screenshots (real files of chosen sizes), a scripted
// model, the recording shell, and the real history under a home of the test's own.
#include "assistant/guide.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "assistant/question.h"
#include "brain/history.h"
#include "support/fake_shell.h"
#include "support/shell_mock.h"
#include "support/temp.h"

namespace brumeau {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Size that writes no screenshot file at all, so the loop is handed a path that does not exist;
// GuideParts shows such a path measures as 0 bytes.
constexpr std::uint64_t NO_FILE = ~std::uint64_t{0};

// One loop's world: its clock, its screen and its model. Sleeping moves the clock, nothing waits.
class Script {
 public:
  // sizes[i] is the byte size of the i-th screenshot, and answers are handed out in order, one per
  // model call.
  Script(const std::filesystem::path& folder, std::vector<std::uint64_t> sizes,
         std::deque<brain::ModelResult> answers)
      : folder_(folder), sizes_(std::move(sizes)), answers_(std::move(answers)) {}

  // Runs before a screenshot is returned (with its index) and during a model call.
  std::function<void(std::size_t)> on_screenshot;
  // Runs after model_time has been added to the clock and before the answer is returned, so a test
  // can change guide state while a call is in flight.
  std::function<void()> on_model;
  // How long a model call takes on the virtual clock.
  std::chrono::milliseconds model_time{0};

  // Every lambda captures this, so the Script must outlive the run; all of them share now_, which
  // only sleep and model_time move.
  GuideSteps steps() {
    GuideSteps steps;
    // Sleeping never blocks: the span is recorded for the rhythm checks and added to the virtual
    // clock, so a five-minute timeout takes no real time.
    steps.timing.sleep = [this](std::chrono::milliseconds span) {
      sleeps.push_back(span);
      now_ += span;
    };
    steps.timing.now = [this] { return now_; };
    steps.take_screenshot = [this]() -> dbus::Result<Capture> {
      // The index is the count of screenshots taken so far, so the first call gets 0 and its file
      // is shot-0.png.
      const std::size_t index = shot_times.size();
      shot_times.push_back(elapsed());
      // Past the script, the test ends the loop as the tray would.
      if (index >= sizes_.size()) {
        ran_out = true;
        GUIDE_GEN.fetch_add(1);
      }
      // Past the end of sizes the last size is repeated, so the screenshot that ends the loop
      // shows no change.
      const std::uint64_t size = sizes_[std::min(index, sizes_.size() - 1)];
      std::filesystem::path path = folder_ / ("shot-" + std::to_string(index) + ".png");
      // With NO_FILE nothing is written, yet the capture is returned as a success with that path.
      if (size != NO_FILE) test::write_file(path, std::string(size, 'x'));
      if (on_screenshot) on_screenshot(index);
      // The monitor rectangle starts at negative coordinates; a shown answer must carry it
      // unchanged, as ShownAnswerCarriesTheScreenshotAndIsRecorded checks.
      return Capture{path.string(), {-1920, -200, 1920, 1080}, 1920, 1080};
    };
    steps.ask_model = [this](std::string_view question, const Capture& capture,
                             brain::ProgressCallback progress) -> brain::ModelResult {
      questions.emplace_back(question);
      model_shots.push_back(capture.path);
      // Stays true only if every call got ignore_partial. The partial text sent next must then
      // produce no shell event, since answers() fails on any event that is not an answer.
      progress_dropped = progress_dropped && progress.function == &ignore_partial;
      progress("ce texte ne va nulle part");
      now_ += model_time;
      if (on_model) on_model();
      // An exhausted answer list yields the silence marker, so a loop left running keeps watching
      // without showing anything.
      if (answers_.empty()) return std::string("[RIEN]");
      auto answer = std::move(answers_.front());
      answers_.pop_front();
      return answer;
    };
    return steps;
  }

  std::chrono::milliseconds elapsed() const {
    // now_ starts at the clock's zero point, so this is the virtual time since the run began.
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - Clock::time_point{});
  }
  std::string shot_path(std::size_t index) const {
    return (folder_ / ("shot-" + std::to_string(index) + ".png")).string();
  }

  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::chrono::milliseconds> shot_times;
  std::vector<std::string> questions;
  std::vector<std::string> model_shots;
  bool ran_out = false;
  bool progress_dropped = true;

 private:
  std::filesystem::path folder_;
  std::vector<std::uint64_t> sizes_;
  std::deque<brain::ModelResult> answers_;
  Clock::time_point now_{};
};

// Each test starts with an empty process-wide history and guide mode on. The destructor turns the
// mode off and empties the history again, so nothing leaks into the next test.
class GuideLoopTest : public ::testing::Test {
 protected:
  GuideLoopTest() {
    brain::CONVERSATIONS.reset();
    GUIDE_ACTIVE = true;
  }
  ~GuideLoopTest() override {
    GUIDE_ACTIVE = false;
    brain::CONVERSATIONS.reset();
  }

  // Starts a loop as start_guide_followup would, on the calling thread.
  void run(Script& script) {
    // The incremented value becomes this loop's generation. A loop still running with an older
    // generation is no longer current.
    const std::uint64_t generation = GUIDE_GEN.fetch_add(1) + 1;
    run_guide_with(shell, generation, script.steps());
  }

  // Any event not named "answer" fails the test but is skipped, so its payload is never parsed.
  std::vector<Json> answers() {
    std::vector<Json> out;
    for (const auto& event : shell.events()) {
      EXPECT_EQ(event.name, "answer") << "a guide loop sends only answers";
      if (event.name == "answer") out.push_back(Json::parse(event.payload));
    }
    return out;
  }
  std::vector<std::string> shown_texts() {
    std::vector<std::string> out;
    for (const auto& payload : answers()) out.push_back(payload.at("text").get<std::string>());
    return out;
  }
  std::vector<brain::Exchange> history() {
    std::vector<brain::Exchange> out;
    // The callback receives null when no conversation is current, and the result then stays empty.
    brain::current_conversation([&](const brain::Conversation* conversation) {
      if (conversation != nullptr) out = conversation->exchanges;
    });
    return out;
  }

  test::TempDir dir;
  // HOME points into the test's own folder, so the real history writes land there. dir is declared
  // first, so it exists before its path is read here.
  test::ScopedEnv home{"HOME", dir.path().string()};
  test::FakeShell shell;
};

// One scripted run: screenshot sizes, model answers in order, the screenshot index of each
// expected model call, the texts expected on screen, and whether [FIN] ends the loop before the
// script runs out.
struct Case {
  const char* name;
  std::vector<std::uint64_t> sizes;
  std::deque<brain::ModelResult> answers;
  std::vector<std::size_t> asked_on;  // screenshot index of each model call
  std::vector<std::string> shown;
  bool ends_by_itself;
};

// Per the cases, the first screenshot is the reference. A size differing by more than 3 % marks a
// change, and the model sees the next screenshot that shows no further change. For example,
// 103,001 bytes after 100,000 is a 3.001 % change at shot 1, so shot 2 is sent; 103,000 is exactly
// 3 % and never is.
TEST_F(GuideLoopTest, ChangeDetectionAndAnswers) {
  const Case cases[] = {
      {"3 % exactly is no change", {100'000, 103'000, 103'000, 103'000}, {}, {}, {}, false},
      {"above 3 % is a change, answered once settled",
       {100'000, 103'001, 103'001, 103'001},
       {"Voilà la suite."},
       {2},
       {"Voilà la suite."},
       false},
      {"a shrinking screen changes too",
       {100'000, 96'999, 96'999},
       {"Moins."},
       {2},
       {"Moins."},
       false},
      {"an unreadable size counts as 0, and 0 to 1 byte is a change",
       {NO_FILE, 1, 1},
       {"Un octet."},
       {2},
       {"Un octet."},
       false},
      {"an end marker ends the loop after showing",
       {100'000, 200'000, 200'000},
       {"Super, c'est envoyé ! [FIN] [POINT:none]"},
       {2},
       {"Super, c'est envoyé !"},
       true},
      {"silence shows nothing and the loop goes on against the same previous size",
       {100'000, 200'000, 200'000, 100'000, 100'000},
       {"Rien à dire [RIEN].", "Bien. [FIN]"},
       {2, 4},
       {"Bien."},
       true},
      {"silence wins over the end marker",
       {100'000, 200'000, 200'000, 100'000, 100'000},
       {"[FIN] [RIEN]", "[FIN]Fini[FIN]."},
       {2, 4},
       {"Fini."},
       true},
      {"a model that stays silent for ever leaves the loop watching",
       {100'000, 200'000, 200'000, 100'000, 100'000, 200'000, 200'000},
       {},
       {2, 4, 6},
       {},
       false},
      {"a failed model call shows nothing and the loop goes on",
       {100'000, 200'000, 200'000, 100'000, 100'000},
       {std::unexpected(std::string("claude introuvable")), "Reprenons. [FIN]"},
       {2, 4},
       {"Reprenons."},
       true},
      {"a further change keeps the change pending",
       {100'000, 200'000, 300'000, 300'000},
       {"Ça bouge. [FIN]"},
       {3},
       {"Ça bouge."},
       true},
      {"after a shown answer the next screenshot is a new baseline",
       {100'000, 200'000, 200'000, 50'000, 50'000, 120'000, 120'000},
       {"Étape 1.", "Étape 2. [FIN]"},
       {2, 6},
       {"Étape 1.", "Étape 2."},
       true},
  };
  // The fixture, its shell and its history are shared by all cases, so events and exchanges are
  // counted before each run and only the new ones are compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir shots;
    test::StderrCapture err;
    shell.drain_main();
    const std::size_t before = shell.events().size();
    const std::size_t recorded_before = history().size();
    Script script(shots.path(), c.sizes, c.answers);
    run(script);

    std::vector<std::string> expected_shots;
    for (std::size_t index : c.asked_on) expected_shots.push_back(script.shot_path(index));
    EXPECT_EQ(script.model_shots, expected_shots);
    for (const auto& question : script.questions) EXPECT_EQ(question, GUIDE_PROMPT);
    EXPECT_TRUE(script.progress_dropped);
    // A loop ending on [FIN] never reaches the end of the script. Any other loop is stopped only
    // by running out of sizes.
    EXPECT_EQ(script.ran_out, !c.ends_by_itself);
    if (c.ends_by_itself) {
      // The answer carrying [FIN] came on the last scripted screenshot, so exactly every size was
      // used.
      EXPECT_EQ(script.shot_times.size(), c.sizes.size());
    }

    std::vector<std::string> shown;
    auto all = shown_texts();
    // Skips the events of earlier cases, using the count taken before this run.
    shown.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(shown, c.shown);
    // Only shown answers reach the history: silent and failed steps leave nothing.
    std::vector<brain::Exchange> expected_history;
    // Each shown answer is recorded under the same fixed question text.
    for (const auto& text : c.shown) expected_history.push_back({"(suite du guidage)", text});
    auto recorded = history();
    EXPECT_EQ(std::vector<brain::Exchange>(
                  recorded.begin() + static_cast<std::ptrdiff_t>(recorded_before), recorded.end()),
              expected_history);
    // Only a case whose first answer is an error expects the single stderr line; each case
    // captures stderr on its own.
    const bool failed = c.answers.size() > 0 && !c.answers.front().has_value();
    EXPECT_EQ(err.count_lines("brumeau: guide step failed: claude introuvable"), failed ? 1u : 0u)
        << err.text();
  }
}

TEST_F(GuideLoopTest, ShownAnswerCarriesTheScreenshotAndIsRecorded) {
  Script script(dir.path(), {100'000, 200'000, 200'000},
                {"Clique sur Envoyer.\n[REMPLIR:1:x] [FIN] [POINT:640,360:Envoyer]"});
  run(script);

  auto shown = answers();
  ASSERT_EQ(shown.size(), 1u);
  // Guide answers skip the tag scan and the white-space collapse of questions.
  EXPECT_EQ(shown[0].at("text"), "Clique sur Envoyer.\n[REMPLIR:1:x]");
  // The point tag comes back as float coordinates plus its label. [FIN] and [POINT:…] leave the
  // text, while the unknown [REMPLIR:1:x] stays.
  EXPECT_EQ(shown[0].at("point"), Json({640.0, 360.0, "Envoyer"}));
  EXPECT_EQ(shown[0].at("width"), 1920);
  EXPECT_EQ(shown[0].at("height"), 1080);
  EXPECT_EQ(shown[0].at("monitor"), Json({-1920, -200, 1920, 1080}));
  // A guide answer carries no confirmation request, so confirm is null.
  EXPECT_TRUE(shown[0].at("confirm").is_null());
  EXPECT_EQ(
      history(),
      (std::vector<brain::Exchange>{{"(suite du guidage)", "Clique sur Envoyer.\n[REMPLIR:1:x]"}}));
}

TEST_F(GuideLoopTest, WaitsFollowTheLoopsRhythm) {
  Script script(dir.path(), {100'000, 200'000, 200'000, 200'000, 100'000, 100'000},
                {"Étape.", "Fin. [FIN]"});
  run(script);
  using ms = std::chrono::milliseconds;
  // First wait, three passes, the pause after the shown answer, three more passes.
  EXPECT_EQ(script.sleeps, (std::vector<ms>{8s, 3s, 3s, 3s, 8s, 3s, 3s, 3s}));
  // Each pass sleeps 3 s and then takes its screenshot: 8 + 3 = 11, then 14, then 17, where the
  // settled change is sent. The 8 s pause plus 3 s gives 28, the new baseline; 31 is the change
  // and 34 is settled and ends with [FIN].
  EXPECT_EQ(script.shot_times, (std::vector<ms>{11s, 14s, 17s, 28s, 31s, 34s}));
  EXPECT_EQ(shown_texts(), (std::vector<std::string>{"Étape.", "Fin."}));
}

TEST_F(GuideLoopTest, EndsAfterFiveMinutesWithoutAChange) {
  // Counted from the first reference time, at 8 s: tested before each pass's wait.
  Script still(dir.path(), std::vector<std::uint64_t>(200, 100'000), {});
  run(still);
  EXPECT_FALSE(still.ran_out);
  EXPECT_TRUE(still.questions.empty());
  // With no change, passes fall at 11 + 3k s. The check before the wait at 308 s finds 300 s since
  // the 8 s reference and stops, after 100 screenshots (k = 0 to 99).
  EXPECT_EQ(still.shot_times.size(), 100u);
  EXPECT_EQ(still.elapsed(), 308s);

  // Counted from the last change (at 14 s), the time of a model call included.
  test::TempDir other;
  std::vector<std::uint64_t> sizes(200, 200'000);
  sizes[0] = 100'000;
  // Shot 0 at 11 s is 100,000 bytes and shot 1 at 14 s is the change. Shot 2 at 17 s is sent, and
  // the silent 1.5 s model call moves the clock to 18.5 s.
  Script changed(other.path(), sizes, {"[RIEN]"});
  changed.model_time = 1500ms;
  run(changed);
  EXPECT_FALSE(changed.ran_out);
  EXPECT_EQ(changed.questions.size(), 1u);
  // Passes now fall at 18.5 s + 3k: the one at 312.5 s is 298.5 s after the change and goes on.
  EXPECT_EQ(changed.shot_times.back(), 315500ms);
  EXPECT_EQ(changed.elapsed(), 315500ms);
}

// Alternating sizes keep a change pending on every pass, so the model is never asked and the
// five-minute limit never starts. Only the script's end stops the loop, at 8 + 3 × 300 = 908 s.
TEST_F(GuideLoopTest, AScreenThatKeepsChangingNeverTimesOut) {
  std::vector<std::uint64_t> sizes;
  for (int i = 0; i < 300; ++i) sizes.push_back(i % 2 == 0 ? 100'000 : 200'000);
  Script script(dir.path(), sizes, {});
  run(script);
  EXPECT_TRUE(script.ran_out) << "ended by itself after " << script.elapsed().count() << " ms";
  EXPECT_GT(script.elapsed(), 900s);
  EXPECT_TRUE(script.questions.empty());
}

// A screenshot error ends the loop at once: one call, one stderr line with the error text, and
// nothing sent to the shell.
TEST_F(GuideLoopTest, AFailedScreenshotEndsTheLoopWithOneLine) {
  test::StderrCapture err;
  Script script(dir.path(), {100'000, 200'000}, {});
  GuideSteps steps = script.steps();
  int calls = 0;
  steps.take_screenshot = [&]() -> dbus::Result<Capture> {
    ++calls;
    return std::unexpected(std::string("org.corvane.Brumeau.Error.Failed: écran indisponible"));
  };
  run_guide_with(shell, GUIDE_GEN.fetch_add(1) + 1, steps);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err.text(),
            "brumeau: guide stopped: org.corvane.Brumeau.Error.Failed: écran indisponible\n");
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(GuideLoopTest, GuideModeOffEndsTheLoop) {
  // Off during the first wait: no screenshot at all.
  Script first(dir.path(), {100'000}, {});
  GuideSteps steps = first.steps();
  auto sleep = steps.timing.sleep;
  // Turns guide mode off right after the first wait, so the loop must check GUIDE_ACTIVE between
  // that wait and its first screenshot.
  steps.timing.sleep = [&](std::chrono::milliseconds span) {
    sleep(span);
    GUIDE_ACTIVE = false;
  };
  run_guide_with(shell, GUIDE_GEN.fetch_add(1) + 1, steps);
  EXPECT_TRUE(first.shot_times.empty());

  // Off while the model answers: recorded, not shown, ended.
  GUIDE_ACTIVE = true;
  test::TempDir other;
  Script during(other.path(), {100'000, 200'000, 200'000, 100'000, 100'000}, {"Trop tard."});
  // Mode goes off inside the model call: the answer is still recorded in the history but not
  // shown, and no screenshot follows the third.
  during.on_model = [] { GUIDE_ACTIVE = false; };
  run(during);
  EXPECT_EQ(during.shot_times.size(), 3u);
  EXPECT_TRUE(shell.events().empty());
  EXPECT_EQ(history(), (std::vector<brain::Exchange>{{"(suite du guidage)", "Trop tard."}}));
}

TEST_F(GuideLoopTest, ANewQuestionEndsTheRunningLoop) {
  Script script(dir.path(), {100'000, 200'000, 200'000}, {"Jamais montré."});
  // The question arrives while the loop waits for its second screenshot.
  script.on_screenshot = [&](std::size_t index) {
    if (index != 0) return;
    QuestionSteps steps;
    steps.list_elements = [] { return std::vector<Element>{}; };
    steps.take_screenshot = []() -> dbus::Result<Capture> {
      return std::unexpected(std::string("pas d'écran"));
    };
    handle_question_with(shell, steps, "et maintenant ?", false);
  };
  run(script);
  EXPECT_EQ(script.shot_times.size(), 1u);
  EXPECT_TRUE(script.questions.empty());
  for (const auto& event : shell.events()) {
    EXPECT_EQ(event.payload.find("Jamais"), std::string::npos) << event.payload;
  }
}

// The older loop runs on its own thread and blocks inside its model call until the newer loop has
// finished, so its answer returns after its generation went stale.
TEST_F(GuideLoopTest, AnOlderLoopInItsModelCallShowsNothing) {
  test::TempDir other;
  Script older(dir.path(), {100'000, 200'000, 200'000}, {"Réponse tardive."});
  Script newer(other.path(), {100'000, 200'000, 200'000}, {"Réponse à jour. [FIN]"});
  std::promise<void> in_model, newer_done;
  older.on_model = [&] {
    in_model.set_value();
    newer_done.get_future().wait();
  };
  const std::uint64_t older_generation = GUIDE_GEN.fetch_add(1) + 1;
  GuideSteps older_steps = older.steps();
  std::thread older_thread([&] { run_guide_with(shell, older_generation, older_steps); });
  // The 60 s bound keeps a loop that never reaches its model call from hanging the test.
  ASSERT_EQ(in_model.get_future().wait_for(60s), std::future_status::ready);

  // Starting this loop bumps GUIDE_GEN while the older loop is still blocked in its model call.
  run(newer);
  newer_done.set_value();
  older_thread.join();

  EXPECT_EQ(shown_texts(), (std::vector<std::string>{"Réponse à jour."}));
  EXPECT_FALSE(newer.ran_out);
  EXPECT_EQ(older.shot_times.size(), 3u);
  // Both answers stay in the history; only the current loop's was shown.
  EXPECT_EQ(history(), (std::vector<brain::Exchange>{{"(suite du guidage)", "Réponse à jour."},
                                                     {"(suite du guidage)", "Réponse tardive."}}));
}

TEST_F(GuideLoopTest, TwoLoopsSeeingOneChangeShowOneAnswer) {
  test::TempDir other;
  Script older(dir.path(), {100'000, 200'000, 200'000}, {"De l'ancienne boucle."});
  Script newer(other.path(), {100'000, 200'000, 200'000}, {"De la nouvelle. [FIN]"});
  // The newer loop starts and runs its whole course while the older one takes the changed
  // screenshot; both saw the same change.
  older.on_screenshot = [&](std::size_t index) {
    // At the older loop's changed screenshot, the newer loop runs to its end on another thread.
    // Its start leaves the older generation stale, so the older loop asks no model and stops after
    // two screenshots.
    if (index != 1) return;
    std::thread newer_thread([&] { run(newer); });
    newer_thread.join();
  };
  run(older);
  EXPECT_TRUE(older.questions.empty());
  EXPECT_EQ(older.shot_times.size(), 2u);
  EXPECT_EQ(shown_texts(), (std::vector<std::string>{"De la nouvelle."}));
}

TEST(GuideParts, ChangeRatioAndMarkerRemoval) {
  // The size difference is divided by the first size: 3,000 / 100,000 is exactly 0.03, which the
  // threshold does not pass, while 3,001 does. From 0, any growth counts as 1.0 and no growth as
  // 0.0.
  EXPECT_EQ(relative_change(100'000, 103'000), 0.03);
  EXPECT_GT(relative_change(100'000, 103'001), GUIDE_CHANGE_THRESHOLD);
  EXPECT_EQ(relative_change(0, 1), 1.0);
  EXPECT_EQ(relative_change(0, 0), 0.0);
  EXPECT_EQ(relative_change(10, 0), 1.0);
  // Every exact, case-sensitive occurrence is removed, back-to-back ones included; lower-case or
  // unclosed markers are left as they are.
  EXPECT_EQ(remove_all("a[FIN]b[FIN][FIN]c", "[FIN]"), "abc");
  EXPECT_EQ(remove_all("[FIN]", "[FIN]"), "");
  EXPECT_EQ(remove_all("[fin] [FIN", "[FIN]"), "[fin] [FIN");
  test::TempDir dir;
  test::write_file(dir.path() / "five", "12345");
  EXPECT_EQ(screenshot_size((dir.path() / "five").string()), 5u);
  // A missing file, a folder and an empty path all measure 0, the same size an unwritten NO_FILE
  // screenshot gets.
  EXPECT_EQ(screenshot_size((dir.path() / "missing").string()), 0u);
  EXPECT_EQ(screenshot_size(dir.path().string()), 0u);
  EXPECT_EQ(screenshot_size(""), 0u);
  // Only the size is taken, never the content: a FIFO or a device gives 0 at once, and a huge
  // file its size.
  for (test::OddFile kind : test::ODD_FILES) {
    SCOPED_TRACE(test::odd_file_name(kind));
    const auto path = dir.path() / ("odd" + std::to_string(static_cast<int>(kind)));
    // Oversized makes a file one byte past the size passed in, and that full size is reported.
    test::make_odd_file(path, kind, 1'000'000'000);
    EXPECT_EQ(screenshot_size(path.string()),
              kind == test::OddFile::Oversized ? 1'000'000'001u : 0u);
  }
}

}  // namespace
}  // namespace brumeau
