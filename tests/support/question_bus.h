#pragma once
// Questions through the real ask, feedback and talk listeners and the real request pump, against
// the stand-in extension on a private bus: the real screenshot call, the real model access with
// the scripted `claude`, the real agent runner with a stand-in interpreter that lists a small
// form, and the voice stand-ins. The page is played by the test: it asks for an answer's
// follow-up row (what the page does once the answer is typed) when the test says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "assistant/consent.h"
#include "assistant/listeners.h"
#include "assistant/voice.h"
#include "brain/history.h"
#include "shell_bridge/bridge.h"
#include "support/fake_shell.h"
#include "support/question_rig.h"
#include "support/shell_mock.h"

namespace brumeau::test {

inline constexpr const char* QUESTION_LISTING =
    R"({"window": "Formulaire", "elements": [)"
    R"({"id": "0.1", "kind": "champ", "label": "Nom", "value": ""}, )"
    R"({"id": "0.6", "kind": "push button", "label": "Valider"}], "target": "form"})";

// What a step on a loaded machine may take at most.
inline constexpr std::chrono::milliseconds LONG_WAIT = std::chrono::seconds(60);

class Question : public ::testing::Test {
 protected:
  using Json = webshell::Json;

  void SetUp() override {
    brain::CONVERSATIONS.reset();
    reset_consent();
    tie_consent_to_screen();
    write_file(shot, tiny_png());
    write_file(agent.path() / "stdout", QUESTION_LISTING);
    extension.set_method("Screenshot", "", "siiiiii", screenshot_method_code(shot));
    pump_link.emplace(shell, pump_bridge_requests);
    ask_link.emplace(shell, ask_listener);
    feedback_link.emplace(shell, listen_feedback);
    ASSERT_TRUE(wait_for_match_rule(bus, "member='Ask'"));
    ASSERT_TRUE(wait_for_match_rule(bus, "member='Feedback'"));
  }
  void TearDown() override {
    // A question still waiting for its row would hold its link's end.
    reset_consent();
    ask_link.reset();
    feedback_link.reset();
    pump_link.reset();
    brain::CONVERSATIONS.reset();
    reset_consent();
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
        LONG_WAIT);
    return out;
  }

  // What the agent was run for, in order: "list", "set 0.1 Jean form", "press 0.6 form" (the
  // listing's target last).
  std::vector<std::string> agent_runs() {
    std::vector<std::string> out;
    const auto log = agent.path() / "runs";
    if (!std::filesystem::exists(log)) return out;
    const std::string text = read_file(log);
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line;
      std::size_t word = at;
      bool first = true;
      while (word < end) {
        std::size_t stop = text.find('\0', word);
        if (stop == std::string::npos || stop > end) stop = end;
        std::string piece = text.substr(word, stop - word);
        if (!first || piece != "-") line += (line.empty() ? "" : " ") + piece;
        first = false;
        word = stop + 1;
      }
      out.push_back(line);
      at = end + 1;
    }
    return out;
  }
  // The fills and presses only.
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (auto& run : agent_runs())
      if (run.rfind("set ", 0) == 0 || run.rfind("press ", 0) == 0) out.push_back(run);
    return out;
  }
  bool anything_set() { return !actions().empty(); }

  // The page's part: the n-th answer (from 0) has been typed and asks for its follow-up row, with
  // its confirm label and the consent it names, as the page's follow_up command does.
  void page_shows_row_of(std::size_t n) {
    auto all = payloads("answer");
    ASSERT_LT(n, all.size());
    const Json& answer = all[n];
    FollowUpTarget target{100, 200, "", std::nullopt};
    if (answer.contains("confirm") && answer["confirm"].is_string())
      target.label = answer["confirm"].get<std::string>();
    if (answer.contains("consent")) target.consent = answer["consent"].get<std::uint64_t>();
    const std::size_t before = follow_up_calls();
    send_bridge_request(FollowUp{target});
    ASSERT_TRUE(wait_until([&] { return follow_up_calls() > before; }, LONG_WAIT))
        << "the pump never showed the row";
  }
  // The page's 45 s timer, or any hide: the field goes.
  void page_hides_row() {
    const std::size_t before = hide_calls();
    send_bridge_request(FollowUp{});
    ASSERT_TRUE(wait_until([&] { return hide_calls() > before; }, LONG_WAIT));
  }
  std::size_t count_calls(const std::string& prefix) {
    auto calls = extension.calls();
    return static_cast<std::size_t>(std::count_if(
        calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
  }
  std::size_t follow_up_calls() { return count_calls("FollowUp("); }
  std::size_t hide_calls() { return count_calls("HideFollowUp("); }

  // A wait is parked for the newest answer (its row may not be shown yet).
  bool consent_parked() {
    return wait_until([] { return parked_consent().has_value(); }, LONG_WAIT);
  }
  // The newest answer's row shown by the page, and its wait armed by it.
  bool consent_awaited() {
    if (!consent_parked()) return false;
    page_shows_row_of(payloads("answer").size() - 1);
    return wait_until(
        [] {
          auto parked = parked_consent();
          return parked && parked->shown;
        },
        LONG_WAIT);
  }

  // A fresh ask to fill, "remplis", whose answer (the plan's next, "Je remplis.") has its row
  // shown by the page; `shown` gets how many answers came before it. It asks afresh, also within
  // one conversation, and the agent's record of actions starts empty.
  void ask_to_fill_with_its_row(std::size_t& shown) {
    reset_consent();
    std::filesystem::remove(agent.path() / "runs");
    shown = payloads("answer").size();
    send("Ask", "remplis");
    ASSERT_EQ(answers(shown + 1).back(), "Je remplis.");
    ASSERT_TRUE(consent_awaited());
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
  std::optional<LinkThread> pump_link;
  std::optional<LinkThread> ask_link;
  std::optional<LinkThread> feedback_link;
};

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
    set_transcript(" Et mon nom ?\n");
    talk_link.emplace(shell, listen_talk);
    ASSERT_TRUE(wait_for_match_rule(bus, "member='Talk'"));
  }
  void TearDown() override {
    reset_consent();
    talk_link.reset();
    {
      std::lock_guard lock(RECORDER.mutex);
      RECORDER.child.reset();
    }
    Question::TearDown();
  }
  void set_transcript(const std::string& text) { write_file(voice_.path() / "transcript", text); }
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
  // `presses` Talks, each but the last once its recording has started.
  void talk_times(int presses) {
    for (int press = 0; press < presses; ++press) {
      const std::size_t started = recordings();
      talk();
      if (press + 1 < presses) {
        ASSERT_TRUE(wait_until([&] { return recordings() > started; }));
      }
    }
  }
  // What a case took away from the voice comes back for the next one: the transcript, the
  // transcriber and the recorder.
  void mend_voice() {
    namespace fs = std::filesystem;
    const fs::path voice = BRUMEAU_FAKES_DIR "/voice";
    const fs::path data = claude.home() / ".local/share/brumeau";
    set_transcript(" Et mon nom ?\n");
    if (!fs::exists(data / "whisper-cli"))
      fs::create_symlink(voice / "whisper-cli", data / "whisper-cli");
    if (!fs::exists(bin() / "pw-record"))
      fs::create_symlink(voice / "pw-record", bin() / "pw-record");
  }

  TempDir voice_;
  ScopedEnv voice_path{"PATH", bin().string() + ":" + std::getenv("PATH")};
  ScopedEnv voice_runtime{"XDG_RUNTIME_DIR", runtime().string()};
  ScopedEnv voice_record{"FAKE_VOICE_RECORD", record().string()};
  ScopedEnv transcript{"FAKE_WHISPER_STDOUT", (voice_.path() / "transcript").string()};
  std::optional<LinkThread> talk_link;
};

}  // namespace brumeau::test
