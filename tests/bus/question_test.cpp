// Questions through the real ask and feedback listeners, against the stand-in extension on a
// private bus: the real screenshot call, the real model access with the scripted `claude`, and
// the real agent runner with a stand-in interpreter that lists a small form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "assistant/consent.h"
#include "assistant/listeners.h"
#include "assistant/voice.h"
#include "brain/history.h"
#include "support/fake_shell.h"
#include "support/question_rig.h"
#include "support/shell_mock.h"

namespace brumeau::test {
namespace {

using namespace std::chrono_literals;
using webshell::Json;

constexpr const char* LISTING = R"({"window": "Formulaire", "elements": [)"
                                R"({"id": "0.1", "kind": "champ", "label": "Nom", "value": ""}, )"
                                R"({"id": "0.6", "kind": "push button", "label": "Valider"}]})";

class Question : public ::testing::Test {
 protected:
  void SetUp() override {
    brain::CONVERSATIONS.reset();
    reset_consent();
    write_file(shot, tiny_png());
    write_file(agent.path() / "stdout", LISTING);
    extension.set_method("Screenshot", "", "siiiiii", screenshot_method_code(shot));
    ask_link.emplace(shell, ask_listener);
    feedback_link.emplace(shell, listen_feedback);
    ASSERT_TRUE(wait_for_match_rule(bus, "member='Ask'"));
    ASSERT_TRUE(wait_for_match_rule(bus, "member='Feedback'"));
  }
  void TearDown() override {
    ask_link.reset();
    feedback_link.reset();
    brain::CONVERSATIONS.reset();
    reset_consent();
  }
  static void reset_consent() {
    {
      std::lock_guard lock(CONSENT_SLOT.mutex);
      CONSENT_SLOT.sender.reset();
    }
    std::lock_guard lock(CONSENT_GRANT.mutex);
    CONSENT_GRANT.conversation.reset();
  }

  void send(const char* signal, const std::string& value) {
    extension.emit(signal, "s", {g_variant_new_string(value.c_str())});
  }
  std::vector<Json> payloads(const std::string& event) {
    std::vector<Json> out;
    for (const auto& e : shell.events())
      if (e.name == event) out.push_back(Json::parse(e.payload));
    return out;
  }
  // Waits until `count` answers were shown; returns their texts (or "error: ...").
  std::vector<std::string> answers(size_t count) {
    std::vector<std::string> out;
    wait_until(
        [&] {
          out.clear();
          for (const auto& p : payloads("answer"))
            out.push_back(p.contains("error") ? "error: " + p["error"].get<std::string>()
                                              : p["text"].get<std::string>());
          return out.size() >= count;
        },
        60s);
    return out;
  }
  // Whether the agent was ever run to fill a field.
  bool anything_set() {
    return std::filesystem::exists(agent.path() / "args") &&
           read_file(agent.path() / "args").find("set") != std::string::npos;
  }
  bool consent_awaited() {
    return wait_until(
        [] {
          std::lock_guard lock(CONSENT_SLOT.mutex);
          return CONSENT_SLOT.sender.has_value();
        },
        60s);
  }

  PrivateBus bus;
  ScopedEnv session{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
  ShellExtension extension{bus};
  ScriptedClaudeHome claude;
  ScopedEnv home{"HOME", claude.home().string()};
  ScopedEnv no_server{"BRUMEAU_BACKEND_URL", std::nullopt};
  ScopedEnv no_dev{"BRUMEAU_DEV", std::nullopt};
  ScopedEnv plan{"FAKE_CLAUDE_PLAN", claude.plan().string()};
  ScopedEnv record{"FAKE_CLAUDE_RECORD", claude.record().string()};
  TempDir agent;
  ScopedEnv agent_dir{"AGENT_FAKE_DIR", agent.path().string()};
  ScopedEnv path{"PATH", std::string(BRUMEAU_FAKES_DIR "/agent:") + std::getenv("PATH")};
  std::filesystem::path shot = agent.path() / "shot.png";
  FakeShell shell;
  ShellListener ask_listener = listen_ask;
  std::optional<LinkThread> ask_link;
  std::optional<LinkThread> feedback_link;
};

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
  EXPECT_EQ(extension.calls(), std::vector<std::string>{"Screenshot()"});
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

TEST_F(Question, ConfirmAndCancelReachAWaitingQuestion) {
  claude.set_answers({"Je remplis ton nom. [REMPLIR:{{Nom}}:Jean]", "[CLIQUER:{{Valider}}]"});
  send("Ask", "remplis mon nom");
  ASSERT_EQ(answers(1), std::vector<std::string>{"Je remplis ton nom."});
  EXPECT_EQ(payloads("answer")[0]["confirm"], "✅ Autoriser à remplir");
  ASSERT_TRUE(consent_awaited());
  send("Feedback", "confirm");
  EXPECT_EQ(answers(2).back(), "C'est fait : j'ai rempli 1 champ.");
  // The agent ran "set" with the listed id and the text.
  EXPECT_EQ(read_file(agent.path() / "args"), std::string("-\0set\0"
                                                          "0.1\0Jean\0",
                                                          15));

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

// Push-to-talk beside the typed prompt, with the voice stand-ins in the same home.
class SpokenQuestion : public Question {
 protected:
  void SetUp() override {
    Question::SetUp();
    namespace fs = std::filesystem;
    const fs::path voice = BRUMEAU_FAKES_DIR "/voice";
    const fs::path data = claude.home() / ".local/share/brumeau";
    for (const auto& folder : {data / "piper", bin(), runtime(), record()})
      fs::create_directories(folder);
    fs::create_symlink(voice / "whisper-cli", data / "whisper-cli");
    fs::create_symlink(voice / "piper", data / "piper/piper");
    write_file(data / "ggml-base-q5_1.bin", "modèle");
    write_file(data / "fr_FR-siwis-medium.onnx", "voix");
    fs::create_symlink(voice / "pw-record", bin() / "pw-record");
    fs::create_symlink(voice / "pw-play", bin() / "pw-play");
    write_file(voice_.path() / "transcript", " Et mon nom ?\n");
    talk_link.emplace(shell, listen_talk);
    ASSERT_TRUE(wait_for_match_rule(bus, "member='Talk'"));
  }
  void TearDown() override {
    talk_link.reset();
    {
      std::lock_guard lock(RECORDER.mutex);
      RECORDER.child.reset();
    }
    Question::TearDown();
  }
  std::filesystem::path bin() const { return voice_.path() / "bin"; }
  std::filesystem::path runtime() const { return voice_.path() / "runtime"; }
  std::filesystem::path record() const { return voice_.path() / "record"; }
  // Lines the recorder stand-in has logged: one per recording started.
  size_t recordings() const {
    const auto log = record() / "pw-record.log";
    if (!std::filesystem::exists(log)) return 0;
    const std::string text = read_file(log);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  void talk() { extension.emit("Talk", "", {}); }

  TempDir voice_;
  ScopedEnv voice_path{"PATH", bin().string() + ":" + std::getenv("PATH")};
  ScopedEnv voice_runtime{"XDG_RUNTIME_DIR", runtime().string()};
  ScopedEnv voice_record{"FAKE_VOICE_RECORD", record().string()};
  ScopedEnv transcript{"FAKE_WHISPER_STDOUT", (voice_.path() / "transcript").string()};
  std::optional<LinkThread> talk_link;
};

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
  EXPECT_EQ(read_file(agent.path() / "args"), std::string("-\0set\0"
                                                          "0.1\0Paul\0",
                                                          15));
  EXPECT_EQ(claude.question(2).rfind("Et mon nom ?", 0), 0u);
}

}  // namespace
}  // namespace brumeau::test
