// Questions through the real ask and feedback listeners, against the stand-in extension on a
// private bus: the real screenshot call, the real model access with the scripted `claude`, and
// the real agent runner with a stand-in interpreter that lists a small form.
#include "support/question_bus.h"

namespace brumeau::test {
namespace {

using namespace std::chrono_literals;
using webshell::Json;

TEST_F(Question, AskThinksTakesAScreenshotAndAnswers) {
  claude.set_answers({"Tape ton nom ici. [POINT:10,20:Nom]"});
  extension.clear_calls();
  send("Ask", "  Où est mon nom ? ");
  ASSERT_EQ(answers(1), std::vector<std::string>{"Tape ton nom ici."});

  auto events = shell.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().name, "thinking");
  EXPECT_EQ(events.front().payload, "null");
  EXPECT_EQ(payloads("partial").back(), "Tape ton nom ici. [POINT:10,20:Nom]");
  EXPECT_EQ(events.back().payload,
            R"({"confirm":null,"height":720,"monitor":[-1920,-200,1920,1080],)"
            R"("point":[10.0,20.0,"Nom"],"text":"Tape ton nom ici.","width":1280})");
  // Hearing the question hid the earlier answer's field; the rest is the screenshot.
  auto calls = extension.calls();
  std::erase(calls, "HideFollowUp()");
  EXPECT_EQ(calls, std::vector<std::string>{"Screenshot()"});
  // The model got the screenshot's bytes and the question as received, with the listed form.
  EXPECT_EQ(claude.image(1), tiny_png());
  EXPECT_EQ(claude.question(1).rfind("  Où est mon nom ? \n\néléments de la fenêtre active", 0), 0u)
      << claude.question(1);
  EXPECT_NE(claude.question(1).find("[0.1] champ « Nom » (vide)\n[0.6] push button « Valider »\n"),
            std::string::npos);
  auto saved = brain::parse_conversations(read_file(claude.history_file()));
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ(saved->front().exchanges,
            (std::vector<brain::Exchange>{{"  Où est mon nom ? ", "Tape ton nom ici."}}));
}

// An extension whose screenshot never comes holds its question only until the screenshot's
// time-out; the question after it is answered.
class QuestionWithShortScreenshotTimeout : public Question {
 protected:
  QuestionWithShortScreenshotTimeout() {
    ask_listener = [](webshell::Shell& s, ShellProxy proxy) {
      // Room for the next question's screenshot on a loaded machine.
      return listen_ask_within(s, std::move(proxy), 2s);
    };
  }
};

TEST_F(QuestionWithShortScreenshotTimeout, HeldScreenshotFailsItsQuestionAndTheNextIsAnswered) {
  claude.set_answers({"La suite."});
  extension.hold_next("Screenshot");
  send("Ask", "Q1");
  send("Ask", "Q2");
  EXPECT_EQ(answers(2), (std::vector<std::string>{"error: capture impossible : Timeout was reached",
                                                  "La suite."}));
  EXPECT_EQ(claude.runs(), 1);
  EXPECT_EQ(claude.question(1).rfind("Q2", 0), 0u) << claude.question(1);
}

// The extension's screenshot fails: the user is told, nothing is asked or recorded.
TEST_F(Question, FailedScreenshotIsShownAndNothingIsRecorded) {
  extension.set_method("Screenshot", "", "siiiiii",
                       "raise dbus.exceptions.DBusException('pas d\\'écran', "
                       "name='org.corvane.Brumeau.Error.Failed')");
  send("Ask", "Q");
  EXPECT_EQ(answers(1), std::vector<std::string>{
                            "error: capture impossible : org.corvane.Brumeau.Error.Failed: "
                            "pas d'écran"});
  EXPECT_EQ(claude.runs(), 0);
  EXPECT_FALSE(std::filesystem::exists(claude.history_file()));
}

// Asks sent while a question runs wait for it, and are then answered one by one, in order.
TEST_F(Question, AsksDuringAQuestionAreAnsweredAfterwardsInOrder) {
  claude.set_answers({"réponse un", "réponse deux", "réponse trois"});
  ScopedEnv gate("FAKE_CLAUDE_GATE", claude.gate().string());
  send("Ask", "un");
  ASSERT_TRUE(wait_until([&] { return claude.runs() == 1; }, 60s));
  send("Ask", "deux");
  send("Ask", "trois");
  // The listener is busy: the other two are not started beside the first.
  EXPECT_EQ(payloads("thinking").size(), 1u);
  write_file(claude.gate(), "");
  EXPECT_EQ(answers(3), (std::vector<std::string>{"réponse un", "réponse deux", "réponse trois"}));
  std::vector<std::string> order;
  for (const auto& e : shell.events())
    if (e.name == "thinking" || e.name == "answer") order.push_back(e.name);
  EXPECT_EQ(order, (std::vector<std::string>{"thinking", "answer", "thinking", "answer", "thinking",
                                             "answer"}));
  for (int run = 1; run <= 3; ++run) {
    static const char* asked[] = {"un", "deux", "trois"};
    EXPECT_EQ(claude.question(run).rfind(std::string(asked[run - 1]) + "\n\n", 0), 0u);
  }
}

TEST_F(Question, ConfirmFromAnotherPeerNeverGrantsConsent) {
  claude.set_answers({"Je remplis. [REMPLIR:{{Nom}}:Jean]"});
  send("Ask", "remplis");
  ASSERT_EQ(answers(1), std::vector<std::string>{"Je remplis."});
  ASSERT_TRUE(consent_awaited());
  GDBusConnection* spoofer = bus.connection();
  std::vector<std::string> targets = unique_names(bus);
  targets.insert(targets.begin(), "");  // broadcast
  for (const auto& target : targets) {
    if (target == g_dbus_connection_get_unique_name(spoofer)) continue;
    ASSERT_TRUE(g_dbus_connection_emit_signal(spoofer, target.empty() ? nullptr : target.c_str(),
                                              SHELL_PATH, SHELL_INTERFACE, "Feedback",
                                              g_variant_new("(s)", "confirm"), nullptr));
  }
  g_dbus_connection_flush_sync(spoofer, nullptr, nullptr);
  send("Feedback", "cancel");
  EXPECT_EQ(answers(2).back(), "D'accord, je ne touche à rien.");
  EXPECT_FALSE(anything_set());
  std::lock_guard lock(CONSENT_GRANT.mutex);
  EXPECT_FALSE(CONSENT_GRANT.conversation.has_value());
}

// A question waiting for consent gives way at once to a question typed in the follow-up field:
// the new one reaches the model without waiting out the 45 s, the first shows nothing more and
// fills nothing, and a later "confirm" has no prompt to act for.

}  // namespace
}  // namespace brumeau::test
