// The accessibility script against a real GTK window on a real accessibility bus: Xvfb with
// openbox, a private session bus that activates the AT-SPI bus launcher, and the interpreter the
// build found, with a python3 without gi first on PATH.
#include "agent/agent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "assistant/consent.h"
#include "assistant/question.h"
#include "brain/history.h"
#include "support/bus.h"
#include "support/desktop.h"
#include "support/display.h"
#include "support/fake_shell.h"
#include "support/temp.h"
#include "util/process.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace brumeau {

// Readable failure messages.
void PrintTo(const Element& e, std::ostream* os) {
  *os << "{" << e.id << " | " << e.kind << " | " << e.label << " | " << e.value << "}";
}

namespace {

using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

std::expected<std::string, std::string> script(std::span<const std::string_view> args) {
  return test::patient_script(args);
}
std::expected<std::string, std::string> script(std::initializer_list<std::string_view> args) {
  return test::patient_script(args);
}

// What list_window reads, without its time limit.
WindowListing window_listing() {
  auto out = script({"list"});
  if (!out) return {};
  auto listing = parse_listing(*out);
  return listing ? std::move(*listing) : WindowListing{};
}
std::vector<Element> listing() { return window_listing().elements; }

// The object paths of the nodes at the child-index paths `ids` of the active window, as the
// script sees them ("?" for a path that leads nowhere): what a listing would have recorded.
std::vector<std::string> node_paths(const std::vector<std::string>& ids) {
  SpawnOptions options;
  options.argv = {script_interpreter(), "-c", R"(
import sys, gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi
d = Atspi.get_desktop(0)
window = None
for i in range(d.get_child_count()):
    app = d.get_child_at_index(i)
    for j in range(app.get_child_count() if app else 0):
        w = app.get_child_at_index(j)
        if w is not None and w.get_state_set().contains(Atspi.StateType.ACTIVE):
            window = w
for id in sys.argv[1:]:
    node = window
    for part in id.split("."):
        node = node.get_child_at_index(int(part)) if node is not None else None
    print(node.path if node is not None else "?")
)"};
  options.argv.insert(options.argv.end(), ids.begin(), ids.end());
  options.pipe_stdout = true;
  auto run = run_process(options);
  std::vector<std::string> paths;
  if (run && run->status == 0) {
    std::istringstream lines(run->out);
    for (std::string line; std::getline(lines, line);) paths.push_back(line);
  }
  paths.resize(ids.size(), "?");
  return paths;
}

// The listing's target told that each of `told` stood for the node now at its path with its kind
// and label, as if it had been listed: for what the script refuses whatever it is told.
std::string also_listed(const std::string& target, const std::vector<Element>& told) {
  auto record = nlohmann::json::parse(target);
  std::vector<std::string> ids;
  for (const auto& e : told) ids.push_back(e.id);
  const auto paths = node_paths(ids);
  for (std::size_t i = 0; i < told.size(); ++i)
    record["nodes"][told[i].id] = {paths[i], told[i].kind, told[i].label};
  return record.dump();
}

// The helpers end with the test process even when it dies without clean-up (ctest's time-out),
// so none is left behind holding the display or the test's output.
std::vector<std::string> helper(const std::vector<std::string>& argv) {
  std::vector<std::string> out = {"setpriv", "--pdeathsig", "TERM", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// Starts Xvfb on a free display, which it reports on an inherited pipe.
Child start_xvfb(std::string& display) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  // -noreset: the launcher and the probes connect and go before openbox comes, and each time the
  // last client goes a resetting server refuses whoever connects meanwhile.
  SpawnOptions options =
      test::quiet_helper({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                          "1280x800x24", "-noreset", "-nolisten", "tcp"});
  auto child = Child::spawn(options);
  ::close(fds[1]);
  if (!child) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start Xvfb");
  }
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (number.empty() || number.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    if (::read(fds[0], &c, 1) != 1) break;
    number.push_back(c);
  }
  ::close(fds[0]);
  if (number.empty() || number.back() != '\n') throw std::runtime_error("Xvfb gave no display");
  number.pop_back();
  display = ":" + number;
  return std::move(*child);
}

// A session bus of the test's own. Unlike the shared helper's, it ends with the test process
// however that ends, and the accessibility bus launcher that it activates ends with it.
class SessionBus {
 public:
  SessionBus() {
    auto socket = dir_.path() / "bus";
    address_ = "unix:path=" + socket.string();
    SpawnOptions options;
    options.argv =
        helper({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_});
    auto child = Child::spawn(options);
    if (!child) throw std::runtime_error("cannot start dbus-daemon");
    daemon_.emplace(std::move(*child));
    // The socket shows before the daemon listens on it: connect until it answers.
    std::string message = "no socket";
    bool connected = wait_until(
        [&] {
          if (!std::filesystem::exists(socket)) return false;
          GError* error = nullptr;
          connection_.reset(g_dbus_connection_new_for_address_sync(
              address_.c_str(),
              static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
              nullptr, nullptr, &error));
          if (error != nullptr) message = error->message;
          g_clear_error(&error);
          return connection_ != nullptr;
        },
        30s);
    if (!connected) throw std::runtime_error("cannot connect to the session bus: " + message);
    g_dbus_connection_set_exit_on_close(connection_.get(), FALSE);
  }

  ~SessionBus() {
    if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
    connection_.reset();
    daemon_->kill(SIGTERM);
    (void)daemon_->wait();
  }

  const std::string& address() const { return address_; }
  GDBusConnection* connection() const { return connection_.get(); }

 private:
  struct Unref {
    void operator()(GDBusConnection* c) const { g_object_unref(c); }
  };
  test::TempDir dir_;
  std::string address_;
  std::optional<Child> daemon_;
  std::unique_ptr<GDBusConnection, Unref> connection_;
};

// One X display with a window manager and a session bus whose accessibility bus is live,
// shared by the tests of this file. The environment it sets is what the target and the script
// inherit.
class Desktop {
 public:
  Desktop()
      : runtime_("XDG_RUNTIME_DIR", runtime_dir_.path().string()),
        no_bridge_("NO_AT_BRIDGE", std::nullopt),
        // The first python3 on PATH lacks gi, as pyenv's, conda's or a virtualenv's may: every
        // run of the script here, the program's own included, must take the build's interpreter.
        path_("PATH", std::string(BRUMEAU_FAKES_DIR "/no-gi:/usr/bin:/bin:") +
                          (std::getenv("PATH") ? std::getenv("PATH") : "")) {
    xvfb_.emplace(start_xvfb(display_));
    display_env_.emplace("DISPLAY", display_);
    bus_.emplace();
    bus_env_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    // Activates the launcher, which starts the accessibility bus and its registry; openbox's
    // time to take the screen starts only after it.
    auto accessibility = test::wait_for_accessibility_bus(bus_->connection());
    if (!accessibility) throw std::runtime_error(accessibility.error());
    // A window mapped before the window manager runs is never made active.
    openbox_.emplace(display_);
  }

  ~Desktop() {
    openbox_.reset();
    if (xvfb_) {
      xvfb_->kill(SIGTERM);
      (void)xvfb_->wait();
    }
    bus_env_.reset();
    bus_.reset();  // ends the launcher with the bus
  }

 private:
  test::TempDir runtime_dir_;
  test::ScopedEnv runtime_;
  test::ScopedEnv no_bridge_;
  test::ScopedEnv path_;
  std::string display_;
  std::optional<Child> xvfb_;
  std::optional<test::ScopedEnv> display_env_;
  std::optional<SessionBus> bus_;
  std::optional<test::ScopedEnv> bus_env_;
  std::optional<test::Openbox> openbox_;
};

// The folder the test window writes its state in: made before the window, removed after it.
struct TargetFolder {
  test::TempDir dir;
};

// The test window (tests/fakes/a11y_target.py), with the state it records.
class Target : private TargetFolder, public test::FormWindow {
 public:
  explicit Target(const std::string& variant, const std::string& title = "Formulaire d'essai")
      : test::FormWindow(dir.path() / "state.json", variant, title) {}
  bool state_becomes(const std::function<bool(const nlohmann::json&)>& check) const {
    return test::FormWindow::state_becomes(check, 30s);
  }
};

class AccessibilityBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      desktop_ = new Desktop();
    } catch (const std::exception& e) {
      setup_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }
  void SetUp() override {
    if (desktop_ == nullptr) FAIL() << "no desktop to test on: " << setup_error_;
  }
  static Desktop* desktop_;
  static std::string setup_error_;
};
std::string AccessibilityBus::setup_error_;
Desktop* AccessibilityBus::desktop_ = nullptr;

std::string error_of(std::initializer_list<std::string_view> args) {
  auto result = script(args);
  return result ? "(success: " + *result + ")" : result.error();
}

TEST_F(AccessibilityBus, NoActiveWindowListsNothing) {
  auto out = script({"list"});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, "{\"window\": \"\", \"elements\": []}\n");
  EXPECT_TRUE(listing().empty());
  EXPECT_TRUE(window_listing().target.empty());
  // Without a listed window there is nowhere to act.
  EXPECT_EQ(error_of({"set", "0", "x", ""}), "je ne sais pas dans quelle fenêtre agir");
  EXPECT_EQ(error_of({"press", "0", "{\"nodes\": {}}"}), "je ne sais pas dans quelle fenêtre agir");
  EXPECT_EQ(error_of({"set", "0", "x"}), "je ne sais pas dans quelle fenêtre agir");
}

TEST_F(AccessibilityBus, ListsFieldsAndButtonsInWalkOrder) {
  Target target("form");
  std::string cut;
  for (int i = 0; i < 80; ++i) cut += static_cast<char>('0' + i % 10);
  // Left out: the label (0.0), the password entry (0.4), "Code PIN" (0.5), "Épingler" (0.7),
  // the button without any label (0.8) and the hidden box with its children (0.10).
  const std::vector<Element> expected = {
      {"0.1", "champ", "Nom", "Jean"},
      {"0.2", "champ", "Commentaire", cut},
      {"0.3", "champ", "", ""},
      {"0.6", "push button", "Valider", ""},
      {"0.9", "check box", "Se souvenir de moi", ""},
      {"0.11.0", "champ", "Temporaire", ""},
      {"0.12", "push button", "Retirer", ""},
      {"0.13", "champ", "Ville", ""},  // labelled by its description
  };
  EXPECT_EQ(listing(), expected);
  // The program's own entry point, with its fixed limit, retried in case the machine is slow.
  EXPECT_TRUE(wait_until([&] { return list_elements() == expected; }, 60s));
}

// A whole question through the program's own listing and fill steps, with a python3 without gi
// first on PATH: the form's elements reach the model, and the fill the user allows fills.
TEST_F(AccessibilityBus, AQuestionListsTheFormForTheModelAndFillsWhatTheUserAllows) {
  SpawnOptions probe;
  probe.argv = {"python3", "-c", "import gi"};
  probe.pipe_stderr = true;
  auto probed = run_process(probe);
  ASSERT_TRUE(probed.has_value());
  ASSERT_NE(probed->status, 0) << "the python3 first on PATH has gi: the test proves nothing";

  Target target("form");
  // The real `timeout` with room for a loaded machine; the interpreter is the program's choice.
  test::ScopedEnv path("PATH", std::string(BRUMEAU_FAKES_DIR "/patient:") + std::getenv("PATH"));
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  brain::CONVERSATIONS.reset();
  reset_consent();

  ShellProxy proxy(dbus::Connection(), "org.example", "/org/example", "org.example");
  QuestionSteps steps = default_question_steps(proxy, hear_question());
  // Only the listing and the script runs are the program's; the rest is the test's.
  steps.take_screenshot = [] {
    return dbus::Result<Capture>(Capture{"/tmp/shot.png", {0, 0, 1280, 800}, 1280, 800});
  };
  std::vector<std::string> prompts;
  steps.ask_model = [&](std::string_view prompt, const Capture&, brain::ProgressCallback) {
    prompts.emplace_back(prompt);
    return brain::ModelResult(std::string("Je mets ton nom. [REMPLIR:0.1:Marie Dupré]"));
  };
  int consents = 0;
  steps.ask_consent = [&](const ConsentPrompt& prompt) {
    prompt.show(1);
    prompt.after();
    return ++consents == 1 ? Consent::granted : Consent::refused;
  };
  steps.speak = [](std::string) {};
  steps.start_guide_followup = [](webshell::Shell&) {};

  test::FakeShell shell;
  handle_question_with(shell, steps, "remplis mon nom", false);

  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_NE(prompts[0].find("champ « Nom » = « Jean »"), std::string::npos) << prompts[0];
  EXPECT_NE(prompts[0].find("push button « Valider »"), std::string::npos) << prompts[0];
  EXPECT_EQ(consents, 1);
  EXPECT_TRUE(target.state_becomes([](const nlohmann::json& s) {
    return s["entries"]["nom"] == "Marie Dupré";
  })) << target.state().dump();
  std::string last;
  for (const auto& event : shell.events())
    if (event.name == "answer") last = event.payload;
  EXPECT_NE(last.find("\"text\":\"C'est fait : j'ai rempli 1 champ.\""), std::string::npos) << last;
  brain::CONVERSATIONS.reset();
}

// A fill and a click land on the elements listed for their answer, in the window they were listed
// in, or nowhere, whatever became of the screen between the answer and the user's yes: another
// window of the same layout made active (every case), a field put above the listed ones, the
// window closed. The other window never changes, and the summary says what happened.
TEST_F(AccessibilityBus, AnActionLandsOnlyInTheWindowItWasListedIn) {
  test::ScopedEnv path("PATH", std::string(BRUMEAU_FAKES_DIR "/patient:") + std::getenv("PATH"));
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  struct Case {
    std::string name;
    std::function<void(Target& asked)> meanwhile;  // after the answer, before the yes
    std::string summary;
    nlohmann::json asked_entries;  // null: the window is gone
    nlohmann::json asked_clicks;
    std::size_t consents;
  };
  const nlohmann::json untouched = {{"nom", "Jean Dupont"}, {"courriel", ""}};
  const std::vector<Case> cases = {
      {"another window made active",
       [](Target&) {},
       "C'est fait : j'ai rempli 1 champ, cliqué sur « Envoyer ».",
       {{"nom", "Jean Dupont"}, {"courriel", "paul@example.org"}},
       {"Envoyer"},
       2},
      {"a field put above the listed ones",
       [](Target& asked) {
         asked.signal(SIGUSR1);
         ASSERT_TRUE(
             asked.state_becomes([](const nlohmann::json& s) { return s.contains("grown"); }));
       },
       "C'est fait : « Courriel » n'est plus où je l'ai vu : je n'y touche pas, « Envoyer » n'est "
       "plus où je l'ai vu : je n'y touche pas.",
       {{"nom", "Jean Dupont"}, {"courriel", ""}, {"telephone", ""}},
       nlohmann::json::array(),
       2},
      {"the asked window closed", [](Target& asked) { asked.close(); },
       "C'est fait : la fenêtre « Inscription au club » n'est plus là.", nullptr, nullptr, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    brain::CONVERSATIONS.reset();
    reset_consent();
    Target asked("club", "Inscription au club");
    std::optional<Target> other;

    ShellProxy proxy(dbus::Connection(), "org.example", "/org/example", "org.example");
    QuestionSteps steps = default_question_steps(proxy, hear_question());
    steps.take_screenshot = [] {
      return dbus::Result<Capture>(Capture{"/tmp/shot.png", {0, 0, 1280, 800}, 1280, 800});
    };
    steps.ask_model = [&](std::string_view prompt, const Capture&, brain::ProgressCallback) {
      EXPECT_NE(prompt.find("[0.1] champ « Courriel » (vide)"), std::string::npos) << prompt;
      return brain::ModelResult(
          std::string("Je mets ton adresse. [REMPLIR:0.1:paul@example.org] [CLIQUER:0.2]"));
    };
    std::size_t consents = 0;
    steps.ask_consent = [&](const ConsentPrompt& prompt) {
      prompt.show(1);
      prompt.after();
      if (++consents == 1) {
        // The user copies something from another window of the same layout first.
        other.emplace("club", "Autre fenêtre");
        c.meanwhile(asked);
      }
      return Consent::granted;
    };
    steps.speak = [](std::string) {};
    steps.start_guide_followup = [](webshell::Shell&) {};

    test::FakeShell shell;
    handle_question_with(shell, steps, "mets mon adresse", false);

    std::string last;
    for (const auto& event : shell.events())
      if (event.name == "answer") last = nlohmann::json::parse(event.payload)["text"];
    EXPECT_EQ(last, c.summary);
    EXPECT_EQ(consents, c.consents);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->state()["entries"], untouched);
    EXPECT_EQ(other->state()["clicks"], nlohmann::json::array());
    if (!c.asked_entries.is_null()) {
      EXPECT_TRUE(asked.state_becomes([&](const nlohmann::json& s) {
        return s["entries"] == c.asked_entries && s["clicks"] == c.asked_clicks;
      })) << asked.state().dump();
    }
  }
  brain::CONVERSATIONS.reset();
}

TEST_F(AccessibilityBus, SetFillsAndPressActivatesTheListedControls) {
  Target target("form");
  auto window = window_listing();
  const auto& listed = window.elements;
  auto id_of = [&](const std::string& label) {
    for (const auto& e : listed)
      if (e.label == label) return e.id;
    return std::string("?");
  };

  EXPECT_EQ(script({"set", id_of("Nom"), "Marie-Hélène « Dupré »", window.target}), "");
  EXPECT_TRUE(target.state_becomes([](const nlohmann::json& s) {
    return s["entries"]["nom"] == "Marie-Hélène « Dupré »";
  })) << target.state().dump();
  // The whole text is replaced, the long one included.
  EXPECT_EQ(script({"set", id_of("Commentaire"), "court", window.target}), "");
  EXPECT_TRUE(target.state_becomes(
      [](const nlohmann::json& s) { return s["entries"]["commentaire"] == "court"; }));

  EXPECT_EQ(script({"press", id_of("Valider"), window.target}), "");
  EXPECT_EQ(script({"press", id_of("Se souvenir de moi"), window.target}), "");
  EXPECT_TRUE(target.state_becomes([](const nlohmann::json& s) {
    return s["clicks"] == nlohmann::json::array({"Valider", "Se souvenir de moi"});
  })) << target.state().dump();

  // The listing sees the new text.
  auto again = listing();
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again[0].value, "Marie-Hélène « Dupré »");
}

// The program always passes UTF-8; an interpreter whose locale is not UTF-8 must not mangle it.
TEST_F(AccessibilityBus, ArgumentsKeepTheirTextInAnAsciiLocale) {
  Target target("form");
  test::ScopedEnv locale("LC_ALL", "C");
  test::ScopedEnv no_utf8_mode("PYTHONUTF8", "0");
  test::ScopedEnv no_coercion("PYTHONCOERCECLOCALE", "0");
  const std::string where = window_listing().target;
  ASSERT_FALSE(where.empty());
  EXPECT_EQ(script({"set", "0.1", "Hélène « Dupré »", where}), "");
  EXPECT_TRUE(target.state_becomes([](const nlohmann::json& s) {
    return s["entries"]["nom"] == "Hélène « Dupré »";
  })) << target.state().dump();
  auto listed = listing();
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed[0], (Element{"0.1", "champ", "Nom", "Hélène « Dupré »"}));
}

TEST_F(AccessibilityBus, RefusesSensitiveMissingAndUnfitTargets) {
  Target target("form");
  // The listing leaves the sensitive ones out; told they were listed, the script still refuses
  // them.
  const std::string where =
      also_listed(window_listing().target, {{"0.4", "champ", "", ""},
                                            {"0.5", "champ", "Code PIN", ""},
                                            {"0.7", "push button", "Épingler", ""},
                                            {"2.0.5", "champ", "", ""},
                                            {"0.99", "push button", "Loin", ""},
                                            {"0.0", "label", "Nom", ""}});
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"set", "0.4", "x"}, "champ sensible : je ne le remplis pas"},     // password entry
      {{"set", "0.5", "1234"}, "champ sensible : je ne le remplis pas"},  // "Code PIN"
      {{"press", "0.7"}, "champ sensible : je ne le remplis pas"},        // "Épingler"
      {{"set", "2.0.5", "x"}, "élément 2.0.5 introuvable"},
      {{"press", "0.99"}, "élément 0.99 introuvable"},
      {{"set", "0.6", "x"}, "ce champ refuse la saisie"},  // a button has no editable text
      {{"press", "0.0"}, "ce bouton ne réagit pas"},       // a label has no action
      {{"set", "0.8", "x"}, "élément 0.8 introuvable"},    // listed under no id
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string_view> args(c.args.begin(), c.args.end());
    args.push_back(where);
    auto result = script(args);
    ASSERT_FALSE(result.has_value()) << *result;
    EXPECT_EQ(result.error(), c.error);
  }
  // A part that is not a number ends with the interpreter's own report.
  const std::string odd = also_listed(window_listing().target, {});
  auto record = nlohmann::json::parse(odd);
  record["nodes"]["0.x"] = {"?", "champ", ""};
  EXPECT_NE(error_of({"set", "0.x", "a", record.dump()}).find("ValueError"), std::string::npos);

  auto state = target.state();
  EXPECT_EQ(state["entries"]["acces"], "s3cret");
  EXPECT_EQ(state["entries"]["pin"], "");
  EXPECT_EQ(state["clicks"], nlohmann::json::array());
}

// The sensitive words, searched anywhere in a label whatever its capitals, its apostrophe or the
// way its accents are written.
TEST_F(AccessibilityBus, SensitiveLabelsAreNeitherListedNorFilled) {
  struct Case {
    std::string label;
    bool sensitive;
  };
  const std::vector<Case> cases = {
      {"Cryptogramme visuel", true},
      {"Date d'expiration", true},
      {"Passphrase", true},
      {"Code d'accès", true},
      {"Code d’accès", true},  // typographic apostrophe
      {"CODE D'ACCÈS", true},
      {"Code d'acces", true},
      {"Code d'accès", true},  // the accent as a combining mark
      {"Code de sécurité", true},
      {"CODE DE SECURITE", true},
      {"Security code", true},
      {"Mot secret", true},
      {"Ｐｉｎ", true},  // wide letters
      {"Nom", false},
      {"Code postal", false},
      {"Accès", false},
      {"Secrétaire", false},
      {"Expédition", false},
  };
  nlohmann::json labels = nlohmann::json::array();
  for (const auto& c : cases) labels.push_back(c.label);
  test::ScopedEnv given("A11Y_TARGET_LABELS", labels.dump(-1, ' ', true));
  Target target("labels");

  std::vector<Element> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].sensitive)
      expected.push_back({"0." + std::to_string(i), "champ", cases[i].label, "valeur"});
  }
  auto window = window_listing();
  EXPECT_EQ(window.elements, expected);
  std::vector<Element> told;
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (cases[i].sensitive) told.push_back({"0." + std::to_string(i), "champ", cases[i].label, ""});
  const std::string where = also_listed(window.target, told);
  for (const auto& e : told) {
    SCOPED_TRACE(e.label);
    EXPECT_EQ(error_of({"set", e.id, "x", where}), "champ sensible : je ne le remplis pas");
  }
  for (const auto& [key, text] : target.state()["entries"].items())
    EXPECT_EQ(text, "valeur") << key;
}

TEST_F(AccessibilityBus, ControlThatWentAwayIsNotFound) {
  Target target("form");
  auto window = window_listing();
  const auto& before = window.elements;
  ASSERT_EQ(before.size(), 8u);
  ASSERT_EQ(before[5].label, "Temporaire");
  const std::string gone = before[5].id;

  // "Retirer" destroys the field's row.
  EXPECT_EQ(script({"press", before[6].id, window.target}), "");
  ASSERT_TRUE(target.state_becomes(
      [](const nlohmann::json& s) { return s["clicks"] == nlohmann::json::array({"Retirer"}); }));
  ASSERT_TRUE(wait_until([] { return listing().size() == 7; }, 30s));
  EXPECT_EQ(error_of({"set", gone, "x", window.target}), "élément " + gone + " introuvable");
}

TEST_F(AccessibilityBus, ListingStopsAtEightyElements) {
  Target target("many");
  auto window = window_listing();
  const auto& listed = window.elements;
  ASSERT_EQ(listed.size(), 80u);
  EXPECT_EQ(listed[0], (Element{"0.0", "champ", "Recherche", ""}));
  for (int i = 1; i < 80; ++i) {
    int row = (i - 1) / 10, col = (i - 1) % 10;
    SCOPED_TRACE(i);
    EXPECT_EQ(listed[i].id, "0." + std::to_string(row + 1) + "." + std::to_string(col));
    EXPECT_EQ(listed[i].label, "B" + std::to_string(row) + std::to_string(col));
  }
  // The ids resolve: the last listed button is the one pressed.
  EXPECT_EQ(script({"press", listed[79].id, window.target}), "");
  EXPECT_TRUE(target.state_becomes(
      [](const nlohmann::json& s) { return s["clicks"] == nlohmann::json::array({"B78"}); }));
}

}  // namespace
}  // namespace brumeau
