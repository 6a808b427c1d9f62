// Questions end to end: the real program on a virtual display with a window manager, the
// stand-in extension on the program's session bus, a real GTK form window on the real
// accessibility bus, and the scripted `claude` that picks its element ids from the listing it is
// sent. The test plays the user: it types questions (Ask) and answers the follow-up field
// (Feedback) once the page has asked the extension to show it.
#include "support/display.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "brain/history.h"
#include "support/bus.h"
#include "support/desktop.h"
#include "support/program.h"
#include "support/question_rig.h"
#include "support/shell_mock.h"
#include "support/temp.h"
#include "util/process.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace brumeau::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class Questions : public ::testing::Test, protected QuestionDesktop {
 protected:
  void SetUp() override {
    const char* binary = std::getenv("BRUMEAU_BINARY");
    ASSERT_NE(binary, nullptr);
    write_file(shot, tiny_png());
    extension.set_method("Screenshot", "", "siiiiii", screenshot_method_code(shot));

    // A window manager, so that the form window becomes the active one.
    openbox.emplace(xvfb.display());
    auto accessibility = wait_for_accessibility_bus(bus.connection());
    ASSERT_TRUE(accessibility.has_value()) << accessibility.error();

    before_start();
    // The program first, so that the form window opened after it is the active one.
    SpawnOptions program = quiet_helper({binary}, (runtime.path() / "brumeau.err").string());
    // The program's own window stays off the accessibility bus.
    program.env =
        program_environment({xvfb.display(), bus.address(), claude.home(), runtime.path()});
    auto started = Child::spawn(program);
    ASSERT_TRUE(started.has_value());
    app.emplace(std::move(*started));
    ASSERT_TRUE(wait_for_match_rule(bus, "member='Ask'", 60s)) << program_errors();
    ASSERT_TRUE(wait_for_match_rule(bus, "member='Feedback'", 60s)) << program_errors();
    // Events reach only a page that listens: the page is up once its ghost, following the
    // pointer that the program passed on, has the window placed.
    ASSERT_TRUE(extension.wait_for_call("Place(", 90s)) << "the page never came up\n"
                                                        << program_errors();

    form.emplace(state_path);
  }

  void TearDown() override {
    if (app) {
      app->kill(SIGTERM);
      // A program stuck before its main loop does not heed SIGTERM.
      (void)app->wait_or_kill(30s);
    }
    form.reset();
    openbox.reset();
  }

  // What the home holds before the program starts.
  virtual void before_start() {}

  std::string program_errors() { return read_file(runtime.path() / "brumeau.err"); }

  json state() const { return form_state(state_path); }
  bool state_becomes(const std::function<bool(const json&)>& check) {
    return form->state_becomes(check, 60s);
  }

  void send(const char* signal, const std::string& value) {
    extension.emit(signal, "s", {g_variant_new_string(value.c_str())});
  }
  // The FollowUp calls the page made through the program so far that carry `label`.
  size_t follow_ups(const std::string& label) {
    size_t n = 0;
    for (const auto& call : extension.calls())
      if (call.starts_with("FollowUp(") && call.ends_with(", '" + label + "')")) ++n;
    return n;
  }
  // The user answers the follow-up field once the page has shown it with `label` for the
  // `count`-th time.
  void answer_when_shown(const std::string& label, size_t count, const std::string& value) {
    ASSERT_TRUE(wait_until([&] { return follow_ups(label) >= count; }, 90s))
        << "no follow-up field with " << label << "\n"
        << program_errors();
    send("Feedback", value);
  }

  ShellExtension extension{bus};
  std::filesystem::path shot = runtime.path() / "shot.png";
  std::filesystem::path state_path = runtime.path() / "form.json";
  std::optional<Openbox> openbox;
  std::optional<Child> app;
  std::optional<FormWindow> form;
};

TEST_F(Questions, FillsAndPressesAfterConfirmAndStopsAtARefusedClick) {
  const std::string allow = "✅ Autoriser à remplir";
  const std::string yes = "Oui, vas-y";
  // 0.4 is the password entry and 0.5 the "Code PIN" one: the model names them all the same.
  claude.set_answers({
      "Je mets ton nom. [REMPLIR:{{Nom}}:Marie Dupré] [REMPLIR:0.4:volé] [REMPLIR:0.5:1234] "
      "[POINT:40,30:Nom]",
      "Je valide. [CLIQUER:{{Valider}}]",
      "[CLIQUER:{{Se souvenir de moi}}] [CLIQUER:{{Valider}}]",
      "Merci !",
  });

  // A fill after "confirm".
  send("Ask", "remplis mon nom");
  answer_when_shown(allow, 1, "confirm");
  ASSERT_TRUE(state_becomes([](const json& s) { return s["entries"]["nom"] == "Marie Dupré"; }))
      << state().dump() << "\n"
      << program_errors();
  // What the model was shown: the form's fields and buttons, nothing sensitive.
  const std::string asked = claude.question(1);
  EXPECT_EQ(asked.rfind("remplis mon nom\n\néléments de la fenêtre active", 0), 0u) << asked;
  EXPECT_NE(asked.find("champ « Nom » = « Jean »"), std::string::npos) << asked;
  EXPECT_NE(asked.find("push button « Valider »"), std::string::npos) << asked;
  for (const char* hidden : {"Accès", "s3cret", "PIN", "Épingler", "[0.4]", "[0.5]"})
    EXPECT_EQ(asked.find(hidden), std::string::npos) << hidden << " in " << asked;
  EXPECT_EQ(claude.image(1), tiny_png());

  // A button pressed after "confirm"; the fill consent of this conversation is not asked again.
  send("Ask", "valide");
  answer_when_shown(yes, 1, "confirm");
  ASSERT_TRUE(state_becomes([](const json& s) { return s["clicks"] == json::array({"Valider"}); }))
      << state().dump();
  EXPECT_EQ(follow_ups(allow), 1u);

  // A refused click stops the actions: the second click is never tried.
  send("Ask", "coche et valide");
  answer_when_shown(yes, 2, "cancel");
  // The next question starts only once that one has ended.
  send("Ask", "merci");
  ASSERT_TRUE(wait_until([&] { return claude.runs() == 4; }, 90s)) << program_errors();
  ASSERT_TRUE(wait_until(
      [&] {
        auto saved = brain::parse_conversations(read_file(claude.history_file()));
        return saved && !saved->empty() && saved->back().exchanges.size() == 4;
      },
      60s));
  EXPECT_EQ(state()["clicks"], json::array({"Valider"}));
  EXPECT_EQ(state()["entries"]["acces"], "s3cret");
  EXPECT_EQ(state()["entries"]["pin"], "");
  EXPECT_EQ(follow_ups(yes), 2u);

  // The exchanges, in the history file, under one conversation.
  auto saved = brain::parse_conversations(read_file(claude.history_file()));
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ(saved->front().exchanges, (std::vector<brain::Exchange>{
                                          {"remplis mon nom", "Je mets ton nom."},
                                          {"valide", "Je valide."},
                                          {"coche et valide", ""},
                                          {"merci", "Merci !"},
                                      }));
  // The later questions carried the history of the conversation to the model.
  EXPECT_NE(
      read_file(claude.record() / "input-4").find("utilisateur : valide\\nbrumeau : Je valide."),
      std::string::npos);

  int status = 0;
  EXPECT_EQ(waitpid(app->pid(), &status, WNOHANG), 0) << "the program ended\n" << program_errors();
}

// FIFOs at the history and session paths, which a plain open would wait on for ever before the
// main loop runs.
class OddFiles : public Questions {
 protected:
  void before_start() override {
    make_odd_file(claude.history_file(), OddFile::Fifo, 0);
    make_odd_file(claude.home() / ".config/brumeau/session", OddFile::Fifo, 0);
  }
  // The history as saved, once it holds `count` exchanges.
  bool history_holds(std::size_t count) {
    return wait_until(
        [&] {
          if (!std::filesystem::is_regular_file(claude.history_file())) return false;
          auto saved = brain::parse_conversations(read_file(claude.history_file()));
          return saved && saved->size() == 1 && saved->front().exchanges.size() == count;
        },
        90s);
  }
};

TEST_F(OddFiles, DoNotHoldTheProgramWhichAnswersAndEndsOnSigterm) {
  claude.set_answers({"Bonjour !", "Toujours là."});
  // Up and listening: the fixture saw the page place its window.
  send("Ask", "bonjour");
  ASSERT_TRUE(history_holds(1)) << program_errors();
  // Signed out by an unreadable session, which it says once per read.
  EXPECT_NE(program_errors().find("brumeau: session file unreadable, signed out: "),
            std::string::npos)
      << program_errors();
  // The FIFO was kept aside before the first save replaced it.
  EXPECT_TRUE(std::filesystem::is_fifo(claude.history_file().string() + ".unreadable"));

  // A screenshot that names a FIFO fails its own question only, without running the model.
  const auto odd_shot = runtime.path() / "odd-shot.png";
  make_odd_file(odd_shot, OddFile::Fifo, 0);
  auto screenshots = [&] {
    std::size_t n = 0;
    for (const auto& call : extension.calls()) n += call.starts_with("Screenshot(");
    return n;
  };
  const std::size_t taken = screenshots();
  extension.set_method("Screenshot", "", "siiiiii", screenshot_method_code(odd_shot));
  send("Ask", "et là ?");
  ASSERT_TRUE(wait_until([&] { return screenshots() > taken; }, 60s)) << program_errors();
  extension.set_method("Screenshot", "", "siiiiii", screenshot_method_code(shot));
  send("Ask", "tu es là ?");
  ASSERT_TRUE(history_holds(2)) << program_errors();
  EXPECT_EQ(claude.runs(), 2);
  EXPECT_EQ(claude.question(2).rfind("tu es là ?", 0), 0u) << claude.question(2);

  app->kill(SIGTERM);
  auto ended = app->wait_for(30s);
  ASSERT_TRUE(ended.has_value() && ended->has_value()) << "still running\n" << program_errors();
  EXPECT_TRUE(WIFEXITED(**ended) && WEXITSTATUS(**ended) == 0) << program_errors();
  app.reset();
}

}  // namespace
}  // namespace brumeau::test
