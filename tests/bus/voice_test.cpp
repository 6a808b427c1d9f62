// Push-to-talk on a private bus with the stand-in extension: each Talk starts or stops the
// recorder, and the transcript goes through the real question pipeline (the claude stand-in
// answers) to be spoken, with the stand-ins for pw-record, whisper-cli, piper and pw-play.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "assistant/voice.h"
#include "brain/history.h"
#include "support/fake_shell.h"
#include "support/processes.h"
#include "support/shell_mock.h"
#include "support/voice_fakes.h"

namespace brumeau::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string TALK_RULE = "member='Talk'";
const std::string ENOENT_TEXT = "No such file or directory (os error 2)";

std::string error_answer(const std::string& text) { return nlohmann::json{{"error", text}}.dump(); }

class VoiceLink : public ::testing::Test {
 protected:
  VoiceLink() {
    brain::CONVERSATIONS.reset();
    fakes.install_claude(ANSWER);
    write_file(screenshot_, "image");
    extension.set_method("Screenshot", "", "siiiiii",
                         "ret = ('" + screenshot_.string() + "', 0, 0, 1920, 1080, 1920, 1080)");
  }
  ~VoiceLink() override {
    link.reset();
    VOICE_LIMITS = VoiceLimits{};
    // A test that ends while recording must not hand its recorder to the next one.
    std::lock_guard lock(RECORDER.mutex);
    RECORDER.child.reset();
    brain::CONVERSATIONS.reset();
  }

  // Starts the listener on a link thread and waits until the bus routes Talk to it.
  void start_link() {
    link.emplace(shell, listen_talk);
    ASSERT_TRUE(wait_for_match_rules(bus, TALK_RULE, 1)) << "listen_talk never subscribed";
  }
  void talk() { extension.emit("Talk", "", {}); }

  // The names of the events sent so far, without the growing answers.
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : shell.events())
      if (e.name != "partial") out.push_back(e.name);
    return out;
  }
  std::vector<std::string> payloads(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : shell.events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  std::vector<std::string> wait_payloads(const std::string& name, size_t count) {
    std::vector<std::string> seen;
    wait_until([&] { return (seen = payloads(name)).size() >= count; }, 60s);
    return seen;
  }
  // One press to start, waiting until the recorder has written its file and can be interrupted.
  void start_recording() {
    size_t started = fakes.calls("pw-record").size();
    size_t listening = payloads("listening").size();
    talk();
    ASSERT_EQ(wait_payloads("listening", listening + 1).size(), listening + 1);
    ASSERT_EQ(fakes.wait_for_calls("pw-record", started + 1).size(), started + 1);
  }
  // One press to stop; the next answer event it leads to.
  std::string stop_and_answer() {
    size_t answers = payloads("answer").size();
    talk();
    auto seen = wait_payloads("answer", answers + 1);
    return seen.size() > answers ? seen[answers] : "no answer";
  }
  void whisper_prints(std::string_view bytes) {
    write_file(whisper_out_, bytes);
    whisper_stdout_.emplace("FAKE_WHISPER_STDOUT", whisper_out_.string());
  }
  std::string recording() const { return (fakes.runtime() / "brumeau-voice.wav").string(); }

  static constexpr const char* ANSWER = "Le menu est en haut à gauche.";
  PrivateBus bus;
  ScopedEnv session{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
  ShellExtension extension{bus};
  FakeShell shell;
  VoiceFakes fakes;
  TempDir files_;
  fs::path screenshot_ = files_.path() / "shot.png";
  fs::path whisper_out_ = files_.path() / "whisper-out";
  std::optional<ScopedEnv> whisper_stdout_;
  std::optional<LinkThread> link;
};

TEST_F(VoiceLink, TwoTalksRecordTranscribeAskAndSpeak) {
  whisper_prints("   Où est le menu ?\n");
  start_link();
  start_recording();
  EXPECT_EQ(payloads("listening"), std::vector<std::string>{"null"});
  auto recorder = fakes.calls("pw-record");
  EXPECT_EQ(recorder[0]["argv"], (std::vector<std::string>{"--rate", "16000", "--channels", "1",
                                                           "--format", "s16", recording()}));

  std::string answer = stop_and_answer();
  EXPECT_NE(answer.find(ANSWER), std::string::npos) << answer;
  EXPECT_EQ(event_names(),
            (std::vector<std::string>{"listening", "thinking", "thinking", "answer"}));

  // The recorder heard its interrupt from the real kill before the transcription began.
  recorder = fakes.calls("pw-record");
  ASSERT_EQ(recorder.size(), 2u);
  EXPECT_EQ(recorder[1], (nlohmann::json{{"interrupted", true}}));

  auto whisper = fakes.calls("whisper-cli");
  ASSERT_EQ(whisper.size(), 1u);
  EXPECT_EQ(whisper[0]["program"], (fakes.data() / "whisper-cli").string());
  // It reads a copy of the recording of its own, beside it, which the next recording cannot
  // rewrite under it; the copy goes once it is transcribed, and the recording stays.
  auto argv = whisper[0]["argv"].get<std::vector<std::string>>();
  ASSERT_EQ(argv.size(), 12u);
  const fs::path heard = argv[3];
  EXPECT_EQ(heard.parent_path(), fakes.runtime());
  EXPECT_EQ(heard.filename().string().rfind("brumeau-voice.", 0), 0u) << heard;
  EXPECT_NE(heard, fs::path(recording()));
  argv[3] = recording();
  EXPECT_EQ(argv,
            (std::vector<std::string>{"-m", (fakes.data() / "ggml-base-q5_1.bin").string(), "-f",
                                      recording(), "-l", "fr", "-nt", "-np", "-ac", "768", "-t",
                                      whisper_thread_count(usable_processors())}));
  EXPECT_EQ(whisper[0]["stdin_is_null"], true);
  EXPECT_EQ(whisper[0]["recording"], hex("enregistrement"));
  EXPECT_FALSE(fs::exists(heard));
  EXPECT_EQ(read_file(recording()), "enregistrement");

  // The question is the sentence alone, and the model's answer is what gets spoken.
  std::string input = fakes.claude_input();
  EXPECT_NE(input.find("\"Où est le menu ?\""), std::string::npos) << input;
  ASSERT_EQ(fakes.wait_for_calls("pw-play", 1).size(), 1u);
  auto piper = fakes.calls("piper");
  ASSERT_EQ(piper.size(), 1u);
  EXPECT_EQ(piper[0]["input"], hex(ANSWER));
  EXPECT_EQ(fakes.calls("pw-play")[0]["start"], hex(std::string("wav:") + ANSWER));
}

// What whisper-cli leaves behind, and what the user then sees; after each, the next Talk starts
// a new recording.
TEST_F(VoiceLink, TranscriptsAndTheirFailures) {
  struct Case {
    const char* what;
    std::optional<std::string> printed;  // nullopt: no whisper-cli in the data folder
    const char* status;
    std::string expected_error;     // empty: a question is asked
    std::string expected_question;  // as it appears in claude's JSON input
  };
  const std::vector<Case> cases{
      {"missing", std::nullopt, "0",
       "whisper introuvable, lance scripts/setup-voice.sh : " + ENOENT_TEXT, ""},
      {"only white space", " \n\t \u3000\n", "0", "je n'ai rien entendu", ""},
      {"nothing and a failure", "", "1", "je n'ai rien entendu", ""},
      {"invalid UTF-8", "\xff bonjour\xc3\n", "0", "", "\"\xef\xbf\xbd bonjour\xef\xbf\xbd\""},
      {"a character cut short is one replacement", "coupé \xe2\x82 ici\n", "0", "",
       "\"coupé \xef\xbf\xbd ici\""},
      {"a NUL byte stays", std::string("avant\0après\n", 13), "0", "", "\"avant\\u0000après\""},
      {"inner line breaks stay", "\n un\ndeux \n", "0", "", "\"un\\ndeux\""},
      {"printed before a failure", "ferme la fenêtre\n", "3", "", "\"ferme la fenêtre\""},
  };
  start_link();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(fakes.claude_record() / "input");
    if (c.printed) whisper_prints(*c.printed);
    ScopedEnv status("FAKE_WHISPER_STATUS", c.status);
    if (!c.printed) fs::rename(fakes.data() / "whisper-cli", files_.path() / "whisper-cli");
    start_recording();
    std::string answer = stop_and_answer();
    if (!c.printed) fs::rename(files_.path() / "whisper-cli", fakes.data() / "whisper-cli");
    if (!c.expected_error.empty()) {
      EXPECT_EQ(answer, error_answer(c.expected_error));
      EXPECT_FALSE(fs::exists(fakes.claude_record() / "input"));
    } else {
      EXPECT_NE(answer.find(ANSWER), std::string::npos) << answer;
      std::string input = fakes.claude_input();
      EXPECT_NE(input.find(c.expected_question), std::string::npos) << input;
    }
  }
  // Each case recorded afresh: one start and one interrupt apiece.
  EXPECT_EQ(fakes.calls("pw-record").size(), 2 * cases.size());
}

TEST_F(VoiceLink, MissingRecorderSaysSoAndTheNextTalkTriesAgain) {
  fs::rename(fakes.bin() / "pw-record", files_.path() / "pw-record");
  start_link();
  talk();
  ASSERT_EQ(wait_payloads("answer", 1),
            std::vector<std::string>{error_answer("micro indisponible : " + ENOENT_TEXT)});
  EXPECT_TRUE(payloads("listening").empty());

  fs::rename(files_.path() / "pw-record", fakes.bin() / "pw-record");
  start_recording();
  whisper_prints("");
  EXPECT_EQ(stop_and_answer(), error_answer("je n'ai rien entendu"));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"answer", "listening", "thinking", "answer"}));
}

// A recorder that could not record ends at once; the next Talk stops it as usual and transcribes
// whatever the file holds, here an earlier recording.
TEST_F(VoiceLink, RecorderThatEndedByItselfIsStoppedByTheNextTalk) {
  write_file(recording(), "ancien");
  whisper_prints("");
  start_link();
  {
    ScopedEnv dies("FAKE_PW_RECORD_EXIT", "1");
    start_recording();
    EXPECT_EQ(stop_and_answer(), error_answer("je n'ai rien entendu"));
  }
  auto whisper = fakes.calls("whisper-cli");
  ASSERT_EQ(whisper.size(), 1u);
  EXPECT_EQ(whisper[0]["recording"], hex("ancien"));
  start_recording();
  EXPECT_EQ(fakes.calls("pw-record").size(), 2u);
}

// Without a kill program the recorder still gets its interrupt, and the stop goes on.
TEST_F(VoiceLink, StopWithoutTheKillProgramStillInterruptsTheRecorder) {
  whisper_prints("");
  ScopedEnv only_fakes("PATH", fakes.bin().string());
  start_link();
  start_recording();
  EXPECT_EQ(stop_and_answer(), error_answer("je n'ai rien entendu"));
  auto recorder = fakes.calls("pw-record");
  ASSERT_EQ(recorder.size(), 2u);
  EXPECT_EQ(recorder[1], (nlohmann::json{{"interrupted", true}}));
}

// The recorder is the process's, not the connection's: a recording started before the link
// reconnected is stopped by the first Talk on the new connection.
TEST_F(VoiceLink, RecordingOutlivesAReconnection) {
  whisper_prints("");
  start_link();
  start_recording();
  link.reset();
  ASSERT_TRUE(wait_for_match_rules(bus, TALK_RULE, 0));
  start_link();
  EXPECT_EQ(stop_and_answer(), error_answer("je n'ai rien entendu"));
  EXPECT_EQ(fakes.calls("whisper-cli").size(), 1u);
}

// A transcription that hangs is ended at its limit and said so, and a recorder that does not hear
// its interrupt is killed after a bounded wait; either way the next push-to-talk is answered.
TEST_F(VoiceLink, HungTranscriptionAndDeafRecorderAreEndedAndTheNextTalkIsAnswered) {
  // Short, so that the hung programs are given up soon; long enough that on a loaded machine the
  // stand-ins that do answer (each a python3 started afresh) are not given up as well.
  VOICE_LIMITS.recorder_stop = 2s;
  VOICE_LIMITS.transcription_floor = 3s;
  whisper_prints("ferme la fenêtre\n");
  start_link();
  {
    ScopedEnv hang("FAKE_WHISPER_HANG_ONCE", (files_.path() / "whisper.hung").string());
    start_recording();
    EXPECT_EQ(stop_and_answer(), error_answer("whisper ne répond plus"));
  }
  {
    ScopedEnv deaf("FAKE_PW_RECORD_DEAF", "1");
    start_recording();
    const pid_t recorder = fakes.calls("pw-record").back()["pid"].get<pid_t>();
    std::string answer = stop_and_answer();
    EXPECT_NE(answer.find(ANSWER), std::string::npos) << answer;
    EXPECT_TRUE(process_gone(recorder)) << "the recorder was left running";
  }
  start_recording();
  std::string answer = stop_and_answer();
  EXPECT_NE(answer.find(ANSWER), std::string::npos) << answer;
  EXPECT_EQ(fakes.calls("whisper-cli").size(), 3u);
}

// A recording given up unread takes its set-aside copy with it: the oldest waiting ones when the
// transcription line is full, and those still waiting when their link ends.
TEST_F(VoiceLink, RecordingsGivenUpLeaveNoCopyBehind) {
  whisper_prints("ferme la fenêtre\n");
  const auto copies = [&] {
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(fakes.runtime())) {
      const auto name = entry.path().filename().string();
      if (name.starts_with("brumeau-voice.") && name != "brumeau-voice.wav") ++count;
    }
    return count;
  };
  start_link();
  // The first transcription hangs, holding the line, until the test ends it.
  ScopedEnv hang("FAKE_WHISPER_HANG_ONCE", (files_.path() / "whisper.hung").string());
  start_recording();
  talk();
  ASSERT_EQ(fakes.wait_for_calls("whisper-cli", 1).size(), 1u);

  // Four more wait behind it; the two oldest of those give way to the last two.
  for (size_t i = 0; i < WAITING_TRANSCRIPTIONS + 2; ++i) {
    start_recording();
    talk();
  }
  // The listener takes one Talk at a time: once the next recording has started, the last stopped
  // one is in the line.
  start_recording();
  EXPECT_EQ(copies(), 1 + WAITING_TRANSCRIPTIONS);

  // The link ends: the waiting ones go with it at once, while it waits for the hung one.
  std::jthread ending([&] { link.reset(); });
  EXPECT_TRUE(wait_until([&] { return copies() == 1; }, 30s)) << copies();
  const auto whisper = processes_of_runtime(fakes.runtime(), [](const fs::path& proc) {
    return read_file(proc / "cmdline").find("whisper-cli") != std::string::npos;
  });
  ASSERT_EQ(whisper.size(), 1u);
  ::kill(whisper[0], SIGKILL);
  ending.join();
  EXPECT_EQ(copies(), 0u);
  EXPECT_EQ(fakes.calls("whisper-cli").size(), 1u);
}

}  // namespace
}  // namespace brumeau::test
