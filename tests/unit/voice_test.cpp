// Voice output and the rules behind voice input: the transcription's thread count, where the data
// and runtime files are, and `speak` against the stand-ins for piper and pw-play.
#include "assistant/voice.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <thread>

#include "support/processes.h"
#include "support/temp.h"
#include "support/voice_fakes.h"
#include "util/paths.h"

namespace brumeau {
namespace {

namespace fs = std::filesystem;
using test::hex;
using test::ScopedEnv;
using test::VoiceFakes;

// The cases pin the rule: processors minus one, kept between 1 and 8. For example, 16 gives 15,
// capped to "8", and 1 gives 0, raised to "1". An unknown count (nullopt) gives "4".
TEST(WhisperThreadCount, OneFewerThanTheProcessorsBetweenOneAndEight) {
  const std::vector<std::pair<std::optional<long>, std::string>> cases{
      {1, "1"}, {2, "1"}, {4, "3"}, {5, "4"}, {9, "8"}, {16, "8"}, {std::nullopt, "4"}};
  for (const auto& [processors, expected] : cases)
    EXPECT_EQ(whisper_thread_count(processors), expected)
        << (processors ? std::to_string(*processors) : "unknown");
}

TEST(WhisperThreadCount, UsableProcessorsAreTheProcessAffinity) {
  cpu_set_t set;
  // With pid 0, sched_getaffinity reads the caller's own mask. So a run confined with taskset must
  // see fewer processors than the machine has.
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(usable_processors(), CPU_COUNT(&set));
}

TEST(VoicePaths, DataFolderAndRuntimeFiles) {
  using Env = std::optional<std::string>;
  struct Case {
    const char* what;
    Env home, runtime, tmpdir;
    std::string data, recording;
  };
  // Each case sets, empties or unsets HOME, XDG_RUNTIME_DIR and TMPDIR. An empty, unset or
  // non-UTF-8 HOME leaves a relative data folder. The runtime file falls back to TMPDIR, then
  // /tmp. TMPDIR is taken byte for byte. An empty XDG_RUNTIME_DIR gives the bare name even with
  // TMPDIR set.
  const std::vector<Case> cases{
      {"all set", "/home/ana", "/run/user/1000", "/var/tmp", "/home/ana/.local/share/brumeau",
       "/run/user/1000/brumeau-voice.wav"},
      {"home ends with a slash", "/home/ana/", "/run/user/1000/", std::nullopt,
       "/home/ana/.local/share/brumeau", "/run/user/1000/brumeau-voice.wav"},
      {"home unset, runtime unset: TMPDIR", std::nullopt, std::nullopt, "/var/tmp/x",
       ".local/share/brumeau", "/var/tmp/x/brumeau-voice.wav"},
      {"home not UTF-8, runtime and TMPDIR unset", "/home/\xff", std::nullopt, std::nullopt,
       ".local/share/brumeau", "/tmp/brumeau-voice.wav"},
      {"home empty, runtime empty: bare names", "", "", "/var/tmp", ".local/share/brumeau",
       "brumeau-voice.wav"},
      {"runtime not UTF-8: TMPDIR, any bytes", "/home/ana", "/run/\xfe", "/var/tmp/\xff",
       "/home/ana/.local/share/brumeau", "/var/tmp/\xff/brumeau-voice.wav"},
  };
  for (const auto& c : cases) {
    // These are declared inside the loop, so each case starts from its own three values alone.
    ScopedEnv home("HOME", c.home), runtime("XDG_RUNTIME_DIR", c.runtime),
        tmpdir("TMPDIR", c.tmpdir);
    EXPECT_EQ(data_dir().string(), c.data) << c.what;
    EXPECT_EQ(runtime_file(RECORDING_FILE).string(), c.recording) << c.what;
  }
}

class Speak : public ::testing::Test {
 protected:
  // The expected argv of piper and pw-play is built from this path in the runtime folder that the
  // fakes provide.
  fs::path speech() const { return fakes.runtime() / "brumeau-speech.wav"; }
  VoiceFakes fakes;
};

TEST_F(Speak, TextReachesPiperByteForByteAndItsSpeechIsPlayed) {
  std::string hostile =
      "Il a dit \"oui\" et 'non'.\nLigne deux\r\n$(touch pwned) `touch pwned` ; rm -rf / | cat & "
      "> pwned < \\ * ? ~ # %s\n";
  std::string large;
  while (large.size() < 100 * 1024) large += "Réponse très longue, encore et encore. ";
  // One text carries quotes, CR/LF and shell metacharacters. The other is over 100 KiB, more than
  // a default Linux pipe buffer, so piper must be read from while speak still writes.
  for (const std::string& text : {hostile, large}) {
    // The logs are cleared so that calls() reports only this iteration's runs.
    fs::remove(fakes.record() / "piper.log");
    fs::remove(fakes.record() / "pw-play.log");
    speak(text);
    auto piper = fakes.calls("piper");
    ASSERT_EQ(piper.size(), 1u);
    // Comparing the hex forms shows any single byte that differs.
    EXPECT_EQ(piper[0]["input"], hex(text)) << "the text differs on piper's input";
    EXPECT_EQ(piper[0]["program"], (fakes.data() / "piper/piper").string());
    EXPECT_EQ(piper[0]["argv"], (std::vector<std::string>{
                                    "--model", (fakes.data() / "fr_FR-siwis-medium.onnx").string(),
                                    "--output_file", speech().string()}));
    EXPECT_EQ(piper[0]["stdout_is_null"], true);
    EXPECT_EQ(piper[0]["stderr_is_null"], true);
    auto play = fakes.calls("pw-play");
    ASSERT_EQ(play.size(), 1u);
    EXPECT_EQ(play[0]["argv"], std::vector<std::string>{speech().string()});
    // "start" is the speech file's content when pw-play began. The fake piper wrote it as "wav:"
    // followed by its input.
    EXPECT_EQ(play[0]["start"], hex("wav:" + text));
  }
  // Nothing of the text was ever run as a command.
  EXPECT_FALSE(fs::exists("pwned"));
  // Both the working folder and the runtime folder are checked for the file the metacharacters
  // would have created.
  EXPECT_FALSE(fs::exists(fakes.runtime() / "pwned"));
}

TEST_F(Speak, WithoutPiperNothingStarts) {
  fs::remove(fakes.data() / "piper/piper");
  speak("Bonjour");
  EXPECT_TRUE(fakes.calls("pw-play").empty());
  EXPECT_FALSE(fs::exists(speech()));
}

TEST_F(Speak, PiperThatFailsPlaysNothing) {
  ScopedEnv status("FAKE_PIPER_STATUS", "1");
  speak("Bonjour");
  EXPECT_EQ(fakes.calls("piper").size(), 1u);
  EXPECT_TRUE(fakes.calls("pw-play").empty());
}

// The fake piper never reads its 200 KiB input, so the write cannot finish. Speak must still
// return, and nothing is played.
TEST_F(Speak, PiperThatRefusesItsInputIsLeftAndPlaysNothing) {
  ScopedEnv ignore("FAKE_PIPER_IGNORE_INPUT", "1");
  speak(std::string(200 * 1024, 'a'));
  EXPECT_EQ(fakes.calls("piper").size(), 1u);
  EXPECT_TRUE(fakes.calls("pw-play").empty());
}

// Piper still runs when nothing is written. Its input must be closed, or it would wait for more.
TEST_F(Speak, EmptyTextStillRunsPiperWithItsInputClosed) {
  speak("");
  auto piper = fakes.calls("piper");
  ASSERT_EQ(piper.size(), 1u);
  EXPECT_EQ(piper[0]["input"], "");
  ASSERT_EQ(fakes.calls("pw-play").size(), 1u);
  EXPECT_EQ(fakes.calls("pw-play")[0]["start"], hex("wav:"));
}

// A newer answer ends the utterance before it, whichever of its programs hangs: that program is
// ended, the older speak returns, and the newer text is the one heard, from a file nobody rewrote
// while it played.
TEST_F(Speak, NewerUtteranceEndsAHungSynthesisOrPlaybackAndIsHeard) {
  struct Case {
    const char* program;  // the one that hangs on the first utterance
    const char* knob;
    // Piper logs its input and then a "hung" line, so it has two lines. The hung pw-play logs only
    // the "hung" one.
    size_t lines_once_hung;  // piper records its input before it hangs
  };
  for (const Case& c :
       {Case{"piper", "FAKE_PIPER_HANG_ONCE", 2}, Case{"pw-play", "FAKE_PW_PLAY_HANG_ONCE", 1}}) {
    SCOPED_TRACE(c.program);
    for (const char* log : {"piper.log", "pw-play.log"}) fs::remove(fakes.record() / log);
    ScopedEnv hang(c.knob, (fakes.record() / (std::string(c.program) + ".hung")).string());
    // The first speak runs on its own thread. Join returns only once the second speak has ended
    // the hung program.
    std::jthread first([] { speak("première réponse"); });
    auto hung = fakes.wait_for_calls(c.program, c.lines_once_hung);
    ASSERT_EQ(hung.size(), c.lines_once_hung);
    ASSERT_TRUE(hung.back().contains("hung")) << hung.back();
    speak("seconde réponse");
    first.join();
    // The pid comes from the "hung" line that the fake wrote.
    EXPECT_TRUE(test::process_gone(hung.back()["pid"].get<pid_t>())) << "the hung program was left";
    auto play = fakes.calls("pw-play");
    ASSERT_FALSE(play.empty());
    EXPECT_EQ(play.back()["start"], hex("wav:seconde réponse"));
    // An equal "end" shows the file was not rewritten while it played.
    EXPECT_EQ(play.back()["end"], play.back()["start"])
        << "the speech file changed while it played";
    // Exactly one play finishes. The first one was either never started (piper hung) or cut off
    // (pw-play hung).
    size_t finished = 0;
    for (const auto& p : play) finished += p.contains("end") ? 1 : 0;
    EXPECT_EQ(finished, 1u) << "the older answer was played as well";
  }
}

// Utterances one after the other are each heard in full.
TEST_F(Speak, UtterancesInTurnAreEachPlayed) {
  // Calls that follow one another do not end each other, so both texts play in order.
  speak("première réponse");
  speak("seconde réponse");
  auto play = fakes.calls("pw-play");
  ASSERT_EQ(play.size(), 2u);
  EXPECT_EQ(play[0]["start"], hex("wav:première réponse"));
  EXPECT_EQ(play[1]["start"], hex("wav:seconde réponse"));
}

}  // namespace
}  // namespace brumeau
