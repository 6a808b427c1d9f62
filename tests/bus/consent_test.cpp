// The consent on a private bus, with the real listeners, the real request pump and the stand-in
// extension: a wait lives exactly as long as its own row is on screen. The test plays the page,
// which asks for an answer's row once it has typed the answer.
#include <unistd.h>

#include "answer.h"
#include "assistant/account.h"
#include "assistant/work_line.h"
#include "support/question_bus.h"
#include "tray/tray.h"

namespace brumeau::test {
namespace {

using namespace std::chrono_literals;
using webshell::Json;

const std::string FILL_JEAN = "Je remplis. [REMPLIR:{{Nom}}:Jean]";
const std::string FILL_PAUL = "Je mets Paul. [REMPLIR:{{Nom}}:Paul]";
const std::string REFUSED = "D'accord, je ne touche à rien.";

// A click on the tray item `id`, through the tray's own handler on the main thread.
void click_tray_item(FakeShell& shell, const std::string& id) {
  webshell::run_on_main_sync(shell, [&] {
    const TrayItems items{*shell.create_item("toggle", "", true),
                          *shell.create_check_item("guide", "", true, false),
                          *shell.create_check_item("power-saver", "", true, false),
                          *shell.create_check_item("autostart", "", true, false)};
    handle_tray_menu_event(items, shell, id);
  });
}
void toggle_ghost_from_tray(FakeShell& shell) { click_tray_item(shell, std::string(TOGGLE_ID)); }

// The follow-up rows the extension was asked to show, with their labels, in order.
std::vector<std::string> row_calls(ShellExtension& extension) {
  std::vector<std::string> out;
  for (auto& call : extension.calls())
    if (call.rfind("FollowUp(", 0) == 0) out.push_back(call);
  return out;
}

// The recent item of conversation `id`.
void reopen_from_tray(FakeShell& shell, std::uint64_t id) {
  click_tray_item(shell, "conv:" + std::to_string(id));
}

TEST_F(Question, ConfirmAndCancelReachAWaitingQuestion) {
  claude.set_answers({"Je remplis ton nom. [REMPLIR:{{Nom}}:Jean]", "[CLIQUER:{{Valider}}]"});
  send("Ask", "remplis mon nom");
  ASSERT_EQ(answers(1), std::vector<std::string>{"Je remplis ton nom."});
  EXPECT_EQ(payloads("answer")[0]["confirm"], "✅ Autoriser à remplir");
  ASSERT_TRUE(consent_awaited());
  send("Feedback", "confirm");
  EXPECT_EQ(answers(2).back(), "C'est fait : j'ai rempli 1 champ.");
  // The agent ran "set" with the listed id, the text and the listing's target.
  EXPECT_EQ(read_file(agent.path() / "args"), std::string("-\0set\0"
                                                          "0.1\0Jean\0form\0",
                                                          20));

  send("Ask", "valide");
  ASSERT_EQ(answers(4).back(), "Je clique sur « Valider » ?");
  EXPECT_EQ(payloads("answer")[3]["confirm"], "Oui, vas-y");
  ASSERT_TRUE(consent_awaited());
  send("Feedback", "cancel");
  EXPECT_EQ(answers(5).back(), "C'est fait : je n'ai pas cliqué sur « Valider ».");
  // Both answers went on to the page as well.
  std::vector<Json> feedback;
  wait_until([&] { return (feedback = payloads("feedback")).size() >= 2; });
  EXPECT_EQ(feedback, (std::vector<Json>{"confirm", "cancel"}));
}

// A peer that does not own the extension's name says "confirm", broadcast and straight to every
// connection: the waiting question does not take it; the extension's own "cancel" after it ends
// the wait, and nothing is filled.
TEST_F(Question, QuestionTypedDuringAConsentEndsTheWait) {
  claude.set_answers({"Je remplis. [REMPLIR:{{Nom}}:Jean]", "Voilà la suite."});
  send("Ask", "remplis");
  ASSERT_EQ(answers(1), std::vector<std::string>{"Je remplis."});
  ASSERT_TRUE(consent_awaited());
  const auto asked = std::chrono::steady_clock::now();
  send("Ask", "autre chose");
  ASSERT_TRUE(wait_until([&] { return claude.runs() == 2; }, 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s) << "it waited for the consent's end";
  EXPECT_EQ(answers(2), (std::vector<std::string>{"Je remplis.", "Voilà la suite."}));

  send("Feedback", "confirm");
  ASSERT_TRUE(wait_until([&] { return payloads("feedback").size() == 1; }, 60s));
  send("Ask", "fin");
  ASSERT_EQ(answers(3).size(), 3u);
  EXPECT_EQ(answers(3).back(), "Voilà la suite.");
  EXPECT_FALSE(anything_set());
}

// Closing the follow-up field refuses at once, and the next question is answered.
TEST_F(Question, ClosingTheFieldRefusesAtOnce) {
  claude.set_answers({"Je remplis. [REMPLIR:{{Nom}}:Jean]", "Voilà la suite."});
  send("Ask", "remplis");
  ASSERT_EQ(answers(1), std::vector<std::string>{"Je remplis."});
  ASSERT_TRUE(consent_awaited());
  const auto closed = std::chrono::steady_clock::now();
  send("Feedback", "close");
  EXPECT_EQ(answers(2).back(), "D'accord, je ne touche à rien.");
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 20s) << "it waited for the consent's end";
  send("Ask", "suite");
  EXPECT_EQ(answers(3).back(), "Voilà la suite.");
  EXPECT_FALSE(anything_set());
}

// A spoken question while a typed one waits for consent: the typed one gives way without a word,
// the spoken one asks for its own consent, and "confirm" fills what the prompt on screen said.
TEST_F(SpokenQuestion, SpokenQuestionDuringAConsentTakesItOver) {
  claude.set_answers(
      {"Je remplis. [REMPLIR:{{Nom}}:Jean]", "Je mets Paul. [REMPLIR:{{Nom}}:Paul]"});
  send("Ask", "remplis");
  ASSERT_EQ(answers(1), std::vector<std::string>{"Je remplis."});
  ASSERT_TRUE(consent_awaited());

  talk();
  ASSERT_TRUE(wait_until([&] { return recordings() == 1; }, 60s));
  talk();
  ASSERT_EQ(answers(2).back(), "Je mets Paul.");
  EXPECT_EQ(payloads("answer")[1]["confirm"], "✅ Autoriser à remplir");
  ASSERT_TRUE(consent_awaited());
  send("Feedback", "confirm");
  EXPECT_EQ(answers(3), (std::vector<std::string>{"Je remplis.", "Je mets Paul.",
                                                  "C'est fait : j'ai rempli 1 champ."}));
  EXPECT_EQ(actions(), std::vector<std::string>{"set 0.1 Paul form"});
  EXPECT_EQ(claude.question(2).rfind("Et mon nom ?", 0), 0u);
}

// A row still on screen from an earlier question answers nothing for the next one: the earlier
// field goes as soon as the next question is heard, and what the user does before the new
// question's own row is shown neither grants nor refuses it.
TEST_F(Question, StaleRowNeitherGrantsNorRefusesTheNextQuestion) {
  // The stand-in takes its n-th answer for its n-th run.
  claude.set_answers({FILL_JEAN, FILL_PAUL, FILL_JEAN, FILL_PAUL, FILL_JEAN, FILL_PAUL});
  for (const char* stale : {"confirm", "cancel", "close"}) {
    SCOPED_TRACE(stale);
    reset_consent();
    brain::CONVERSATIONS.reset();
    std::filesystem::remove(agent.path() / "runs");
    const std::size_t shown = payloads("answer").size();
    const int runs = claude.runs();
    send("Ask", "remplis");
    ASSERT_EQ(answers(shown + 1).back(), "Je remplis.");
    ASSERT_TRUE(consent_awaited());

    const std::size_t hides = hide_calls();
    send("Ask", "non, mets Paul");
    ASSERT_TRUE(wait_until([&] { return claude.runs() == runs + 2; }, LONG_WAIT));
    ASSERT_EQ(answers(shown + 2).back(), "Je mets Paul.");
    ASSERT_TRUE(consent_parked());
    EXPECT_TRUE(wait_until([&] { return hide_calls() > hides; }, LONG_WAIT))
        << "the first answer's field stayed under the second question";

    // The second answer is still being typed: its row is not there yet.
    const std::size_t feedback = payloads("feedback").size();
    send("Feedback", stale);
    ASSERT_TRUE(wait_until([&] { return payloads("feedback").size() > feedback; }, LONG_WAIT));
    ASSERT_TRUE(parked_consent().has_value()) << "the stale row ended the new wait";
    EXPECT_FALSE(parked_consent()->shown);
    EXPECT_TRUE(actions().empty());

    page_shows_row_of(shown + 1);
    ASSERT_TRUE(wait_until([] { return parked_consent() && parked_consent()->shown; }, LONG_WAIT));
    send("Feedback", "confirm");
    EXPECT_EQ(answers(shown + 3).back(), "C'est fait : j'ai rempli 1 champ.");
    EXPECT_EQ(actions(), std::vector<std::string>{"set 0.1 Paul form"});
    for (const auto& text : answers(shown + 3)) EXPECT_NE(text, REFUSED);
  }
}

// One answer fills and clicks: a second press of the fill's button, before the click's own row is
// shown, presses nothing; the click is asked on its own row.
TEST_F(Question, DoubleConfirmOnAFillAndClickAnswerPressesNothingUnasked) {
  claude.set_answers({"J'envoie. [REMPLIR:{{Nom}}:Jean] [CLIQUER:{{Valider}}]"});
  send("Ask", "remplis et envoie");
  ASSERT_EQ(answers(1).back(), "J'envoie.");
  ASSERT_TRUE(consent_awaited());
  send("Feedback", "confirm");
  send("Feedback", "confirm");
  ASSERT_TRUE(wait_until([&] { return payloads("feedback").size() == 2; }, LONG_WAIT));
  ASSERT_EQ(answers(2).back(), "Je clique sur « Valider » ?");
  ASSERT_TRUE(consent_parked());
  EXPECT_FALSE(parked_consent()->shown);
  EXPECT_EQ(actions(), std::vector<std::string>{"set 0.1 Jean form"});

  ASSERT_TRUE(consent_awaited());
  send("Feedback", "confirm");
  EXPECT_EQ(answers(3).back(), "C'est fait : j'ai rempli 1 champ, cliqué sur « Valider ».");
  EXPECT_EQ(actions(), (std::vector<std::string>{"set 0.1 Jean form", "press 0.6 form"}));
}

// Whatever replaces or hides the row ends its wait without a word: a "confirm" then fills nothing.
TEST_F(Question, ConfirmAfterTheRowWasReplacedFillsNothing) {
  LinkThread presence(shell, listen_shell_presence);
  ASSERT_TRUE(wait_for_match_rule(bus, "arg0='org.corvane.Brumeau'"));
  struct Case {
    const char* name;
    std::function<void()> replace;
  };
  const Case cases[] = {
      {"a conversation reopened from the tray",
       [&] {
         std::uint64_t id = 0;
         brain::current_conversation([&](const brain::Conversation* c) { id = c ? c->id : 0; });
         reopen_from_tray(shell, id);
       }},
      {"the account's e-mail prompt",
       [&] {
         show_account_status(shell);
         ASSERT_TRUE(extension.wait_for_call("OpenPrompt(", LONG_WAIT));
       }},
      {"a guide step's answer",
       [&] {
         show_answer(shell, brain::ParsedAnswer{"Super, c'est envoyé.", std::nullopt}, std::nullopt,
                     std::nullopt);
       }},
      {"the row hidden", [&] { page_hides_row(); }},
      {"the extension leaving the bus and coming back",
       [&] {
         extension.stop();
         extension.start();
         extension.set_method("Screenshot", "", "siiiiii", screenshot_method_code(shot));
       }},
      {"the ghost hidden from the tray, and shown again",
       [&] {
         shell.windows["overlay"] = true;
         toggle_ghost_from_tray(shell);
         EXPECT_FALSE(shell.windows["overlay"]);
         toggle_ghost_from_tray(shell);
         EXPECT_TRUE(shell.windows["overlay"]);
       }},
  };
  claude.set_answers({FILL_JEAN});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t shown = 0;
    ASSERT_NO_FATAL_FAILURE(ask_to_fill_with_its_row(shown));
    c.replace();
    EXPECT_TRUE(wait_until([] { return !parked_consent().has_value(); }, LONG_WAIT))
        << "the wait outlived its row";
    const std::size_t feedback = payloads("feedback").size();
    send("Feedback", "confirm");
    ASSERT_TRUE(wait_until([&] { return payloads("feedback").size() > feedback; }, LONG_WAIT));
    EXPECT_TRUE(actions().empty());
    for (const auto& text : answers(shown + 1)) EXPECT_NE(text, REFUSED);
  }
}

// Behind a hidden ghost a fill answer asks nobody: it goes out without its confirm label, its row
// comes without one, "confirm" fills nothing, and showing the ghost again brings back no row and
// no refusal.
TEST_F(Question, AFillAnswerBehindAHiddenGhostAsksNobody) {
  claude.set_answers({FILL_JEAN, FILL_JEAN});
  shell.windows["overlay"] = true;
  toggle_ghost_from_tray(shell);
  send("Ask", "remplis");
  ASSERT_EQ(answers(1), std::vector<std::string>{"Je remplis."});
  const Json first = payloads("answer")[0];
  EXPECT_FALSE(first.contains("confirm") && first["confirm"].is_string()) << first.dump();
  EXPECT_FALSE(parked_consent().has_value());
  page_shows_row_of(0);
  send("Feedback", "confirm");
  toggle_ghost_from_tray(shell);
  // The next question is answered, and asks, as usual: nothing of the first came back.
  send("Ask", "remplis");
  ASSERT_EQ(answers(2), (std::vector<std::string>{"Je remplis.", "Je remplis."}));
  ASSERT_TRUE(consent_awaited());
  EXPECT_TRUE(actions().empty());
  const auto rows = row_calls(extension);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].find("Autoriser"), std::string::npos) << rows[0];
  EXPECT_NE(rows[1].find("Autoriser"), std::string::npos) << rows[1];
  send("Feedback", "confirm");
  EXPECT_EQ(answers(3).back(), "C'est fait : j'ai rempli 1 champ.");
  EXPECT_EQ(actions(), std::vector<std::string>{"set 0.1 Jean form"});
}

// A thank-you on the row ends its wait at once: no refusal comes later, and the next question is
// answered at once.
TEST_F(Question, GoodEndsTheWaitAtOnce) {
  claude.set_answers({FILL_JEAN, "Voilà la suite."});
  send("Ask", "remplis");
  ASSERT_EQ(answers(1), std::vector<std::string>{"Je remplis."});
  ASSERT_TRUE(consent_awaited());
  send("Feedback", "good");
  EXPECT_TRUE(wait_until([] { return !parked_consent().has_value(); }, LONG_WAIT));
  send("Ask", "suite");
  EXPECT_EQ(answers(2), (std::vector<std::string>{"Je remplis.", "Voilà la suite."}));
  EXPECT_FALSE(anything_set());
}

// Twenty questions at once while one waits for consent: the line keeps the newest, and the
// oldest waiting ones give way.
TEST_F(Question, BurstOfAsksKeepsTheNewestQuestions) {
  claude.set_answers({FILL_JEAN, "Une réponse."});
  send("Ask", "remplis");
  ASSERT_EQ(answers(1), std::vector<std::string>{"Je remplis."});
  ASSERT_TRUE(consent_awaited());
  StderrCapture err;
  {
    // The first of the burst is held at the model, so that the others wait behind it.
    ScopedEnv gate("FAKE_CLAUDE_GATE", claude.gate().string());
    send("Ask", "#1");
    ASSERT_TRUE(wait_until([&] { return claude.runs() == 2; }, LONG_WAIT));
    for (int n = 2; n <= 20; ++n) send("Ask", "#" + std::to_string(n));
    ASSERT_TRUE(
        wait_until([] { return question_line().waiting() == WAITING_QUESTIONS; }, LONG_WAIT));
    ASSERT_TRUE(
        wait_until([&] { return err.count_lines("brumeau: question dropped") == 3; }, LONG_WAIT))
        << err.text();
    write_file(claude.gate(), "");
  }
  // Each run's question is on record once its answer is shown.
  ASSERT_EQ(answers(18).size(), 18u);
  EXPECT_EQ(claude.runs(), 18);
  EXPECT_EQ(claude.question(2).rfind("#1\n", 0), 0u);
  EXPECT_EQ(claude.question(3).rfind("#5\n", 0), 0u) << "the oldest waiting gave way";
  EXPECT_EQ(claude.question(18).rfind("#20\n", 0), 0u) << "the newest was kept";
  EXPECT_FALSE(anything_set());
}

// A grant lasts while its conversation stays the current one; reopening it later asks again.
TEST_F(Question, FillGrantDoesNotComeBackWithAReopenedConversation) {
  std::atomic<std::uint64_t> now{1'800'000'000'000};
  brain::CONVERSATIONS.reset([&] { return now.load(); });
  claude.set_answers({FILL_JEAN});
  const auto ask_and_see = [&](const std::string& question, std::size_t count) {
    send("Ask", question);
    return answers(count).back();
  };
  ASSERT_EQ(ask_and_see("A1", 1), "Je remplis.");
  ASSERT_TRUE(consent_awaited());
  send("Feedback", "confirm");
  ASSERT_EQ(answers(2).back(), "C'est fait : j'ai rempli 1 champ.");
  std::uint64_t a = 0;
  brain::current_conversation([&](const brain::Conversation* c) { a = c ? c->id : 0; });

  now += brain::CONVERSATION_IDLE_MS;  // conversation A is left; B asks again
  ASSERT_EQ(ask_and_see("B1", 3), "Je remplis.");
  EXPECT_EQ(payloads("answer")[2]["confirm"], "✅ Autoriser à remplir");
  ASSERT_TRUE(consent_awaited());
  send("Feedback", "cancel");
  ASSERT_EQ(answers(4).back(), REFUSED);

  now += 1;
  reopen_from_tray(shell, a);
  ASSERT_EQ(answers(5).back(), "Je remplis.");  // A's last answer again
  ASSERT_EQ(ask_and_see("A2", 6), "Je remplis.");
  EXPECT_EQ(payloads("answer")[5]["confirm"], "✅ Autoriser à remplir") << "A's old grant came back";
  EXPECT_EQ(actions(), std::vector<std::string>{"set 0.1 Jean form"});
}

// A press of push-to-talk while a spoken question waits for consent starts the recorder at once.
TEST_F(SpokenQuestion, TalkDuringASpokenConsentIsHeardAtOnce) {
  claude.set_answers({FILL_PAUL});
  talk();
  ASSERT_TRUE(wait_until([&] { return recordings() == 1; }, LONG_WAIT));
  talk();
  ASSERT_EQ(answers(1).back(), "Je mets Paul.");
  ASSERT_TRUE(consent_awaited());
  const auto pressed = std::chrono::steady_clock::now();
  talk();
  ASSERT_TRUE(wait_until([&] { return recordings() == 2; }, LONG_WAIT));
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 20s) << "the press waited for the consent";
  ASSERT_TRUE(parked_consent().has_value()) << "starting a recording asks nothing";
  EXPECT_TRUE(parked_consent()->shown);
  send("Feedback", "confirm");
  EXPECT_EQ(answers(2).back(), "C'est fait : j'ai rempli 1 champ.");
  EXPECT_EQ(actions(), std::vector<std::string>{"set 0.1 Paul form"});
}

// A recording spoilt so that it yields no question: what the user is shown instead, and the
// Talks it takes (one when the recorder cannot start, two otherwise).
struct SpoiledRecording {
  const char* name;
  std::function<void()> spoil;
  std::string shown;
  int presses;
};

// An error said while a fill answer is still typing takes the bubble before the answer's row:
// that row never comes with its confirm label, even from a page that still asks for it, and a
// "confirm" fills nothing.
TEST_F(SpokenQuestion, AnErrorBeforeTheRowEndsItsWait) {
  namespace fs = std::filesystem;
  using Case = SpoiledRecording;
  const Case cases[] = {
      {"no microphone", [&] { fs::remove(bin() / "pw-record"); },
       "error: micro indisponible : No such file or directory (os error 2)", 1},
      {"nothing heard", [&] { set_transcript("  \n"); }, "error: je n'ai rien entendu", 2},
  };
  claude.set_answers({FILL_JEAN});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_consent();
    std::filesystem::remove(agent.path() / "runs");
    const std::size_t shown = payloads("answer").size();
    send("Ask", "remplis");
    ASSERT_EQ(answers(shown + 1).back(), "Je remplis.");
    ASSERT_TRUE(consent_parked());
    c.spoil();
    ASSERT_NO_FATAL_FAILURE(talk_times(c.presses));
    ASSERT_EQ(answers(shown + 2).back(), c.shown);
    // Ended as the error went out, before the page could ask for the row.
    EXPECT_FALSE(parked_consent().has_value()) << "the answer's wait outlived the error";
    page_shows_row_of(shown);
    EXPECT_EQ(row_calls(extension).back().find("Autoriser"), std::string::npos)
        << row_calls(extension).back();
    const std::size_t feedback = payloads("feedback").size();
    send("Feedback", "confirm");
    ASSERT_TRUE(wait_until([&] { return payloads("feedback").size() > feedback; }, LONG_WAIT));
    EXPECT_TRUE(actions().empty());
    for (const auto& text : answers(shown + 2)) EXPECT_NE(text, REFUSED);
    mend_voice();
  }
}

// A recording that yields no question says why and leaves the typed question's wait alone.
TEST_F(SpokenQuestion, RecordingThatYieldsNoQuestionEndsNoWait) {
  namespace fs = std::filesystem;
  using Case = SpoiledRecording;
  const fs::path data = claude.home() / ".local/share/brumeau";
  std::optional<ScopedEnv> hang;
  VOICE_LIMITS.transcription_floor = 3s;
  const Case cases[] = {
      {"a transcriber that stalls",
       [&] { hang.emplace("FAKE_WHISPER_HANG_ONCE", (voice_.path() / "whisper.hung").string()); },
       "error: whisper ne répond plus", 2},
      {"nothing heard", [&] { set_transcript("  \n\t\n"); }, "error: je n'ai rien entendu", 2},
      {"no transcriber", [&] { fs::remove(data / "whisper-cli"); },
       "error: whisper introuvable, lance scripts/setup-voice.sh : No such file or directory (os "
       "error 2)",
       2},
      {"no microphone", [&] { fs::remove(bin() / "pw-record"); },
       "error: micro indisponible : No such file or directory (os error 2)", 1},
  };
  claude.set_answers({FILL_JEAN});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t shown = 0;
    ASSERT_NO_FATAL_FAILURE(ask_to_fill_with_its_row(shown));
    c.spoil();
    ASSERT_NO_FATAL_FAILURE(talk_times(c.presses));
    ASSERT_EQ(answers(shown + 2).back(), c.shown);
    ASSERT_TRUE(parked_consent().has_value()) << "a recording without a question ended the wait";
    EXPECT_TRUE(parked_consent()->shown);
    send("Feedback", "confirm");
    EXPECT_EQ(answers(shown + 3).back(), "C'est fait : j'ai rempli 1 champ.");
    EXPECT_EQ(actions(), std::vector<std::string>{"set 0.1 Jean form"});
    hang.reset();
    mend_voice();
  }
  VOICE_LIMITS = VoiceLimits{};
}

}  // namespace
}  // namespace brumeau::test
