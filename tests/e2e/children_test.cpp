// Nothing the program started outlives it: with a recording in progress and a question whose
// `claude` never ends, the program is ended each way a user or the session ends it, and by
// SIGKILL, when none of its own code runs. The recorder gets its interrupt first, so its file is
// whole; the model program and the recorder are gone soon after the program, and so is the guard
// that ended them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/bus.h"
#include "support/display.h"
#include "support/processes.h"
#include "support/program.h"
#include "support/question_rig.h"
#include "support/shell_mock.h"
#include "support/temp.h"
#include "support/tray_menu.h"
#include "support/voice_fakes.h"

namespace brumeau::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The guard kills what is left two and a half seconds after the program went; the wait leaves
// room to spare for a slow machine.
constexpr auto CHILDREN_GONE = 15s;

// Kills what a failed run left behind, so that it does not linger on the machine.
struct KillSurvivors {
  std::vector<pid_t> pids;
  ~KillSurvivors() {
    for (pid_t pid : pids)
      if (!process_ended(pid)) ::kill(pid, SIGKILL);
  }
};

// The guard of the program that ran with this runtime folder, found by its name.
std::vector<pid_t> guards(const fs::path& runtime) {
  return processes_of_runtime(runtime, [](const fs::path& process) {
    return read_file(process / "comm") == "brumeau-guard\n";
  });
}

struct Ending {
  const char* name;
  int signal;  // 0: the tray's "Quitter"
};

class ProgramChildren : public ::testing::TestWithParam<Ending> {
 protected:
  ProgramChildren() {
    fakes.install_claude("jamais");
    write_file(screenshot, tiny_png());
    extension.set_method("Screenshot", "", "siiiiii", screenshot_method_code(screenshot));
  }

  Xvfb display;
  PrivateBus bus;
  ShellExtension extension{bus};
  DbusMock watcher{bus,
                   {"--template", BRUMEAU_FAKES_DIR "/status_notifier.py"},
                   false,
                   "org.kde.StatusNotifierWatcher"};
  VoiceFakes fakes;
  TempDir files;
  fs::path screenshot = files.path() / "shot.png";
};

TEST_P(ProgramChildren, AreGoneSoonAfterTheProgramAndTheRecordingIsInterruptedFirst) {
  const Ending& ending = GetParam();
  const char* binary = std::getenv("BRUMEAU_BINARY");
  ASSERT_NE(binary, nullptr);

  ScopedEnv hang("FAKE_CLAUDE_HANG", "1");
  RunningProgram program({binary}, program_environment({display.display(), bus.address(),
                                                        fakes.home(), fakes.runtime()}));

  // Signals sent before the program listens would be lost.
  ASSERT_TRUE(wait_for_match_rules(bus, "member='Talk'", 1, 90s)) << "the program never listened";
  ASSERT_TRUE(wait_for_match_rules(bus, "member='Ask'", 1, 90s)) << "the program never listened";
  Tray tray(bus);
  if (ending.signal == 0) {
    ASSERT_TRUE(tray.find()) << "no tray icon";
  }

  extension.emit("Talk", "", {});
  auto recording = fakes.wait_for_calls("pw-record", 1, 60s);
  ASSERT_EQ(recording.size(), 1u) << "no recording started";
  const pid_t recorder = recording[0]["pid"].get<pid_t>();
  KillSurvivors survivors{{recorder}};
  extension.emit("Ask", "s", {g_variant_new_string("Que vois-tu ?")});
  const fs::path claude_pid = fakes.claude_record() / "pid";
  ASSERT_TRUE(wait_until([&] { return !read_file(claude_pid).empty(); }, 60s))
      << "the question never reached claude";
  const pid_t claude = std::stoi(read_file(claude_pid));
  survivors.pids.push_back(claude);
  ASSERT_FALSE(guards(fakes.runtime()).empty()) << "no guard runs beside the program";

  if (ending.signal == 0) {
    auto quit = tray.entry("Quitter");
    ASSERT_TRUE(quit.has_value());
    ASSERT_TRUE(tray.click(quit->id));
  }
  // Signal 0 sends nothing: after "Quitter" the program is only waited for.
  auto status = program.end(ending.signal);
  ASSERT_TRUE(status.has_value());
  if (ending.signal == SIGKILL) {
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  } else {
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n"
                                    << program.err();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << program.err();
  }

  EXPECT_TRUE(wait_until([&] { return process_ended(recorder); }, CHILDREN_GONE))
      << "the recorder outlived the program";
  EXPECT_TRUE(wait_until([&] { return process_ended(claude); }, CHILDREN_GONE))
      << "claude outlived the program";
  EXPECT_TRUE(wait_until([&] { return guards(fakes.runtime()).empty(); }, CHILDREN_GONE))
      << "the guard outlived its work";
  auto calls = fakes.calls("pw-record");
  ASSERT_EQ(calls.size(), 2u) << "the recorder was not interrupted";
  EXPECT_EQ(calls[1], (nlohmann::json{{"interrupted", true}}));
}

INSTANTIATE_TEST_SUITE_P(Program, ProgramChildren,
                         ::testing::Values(Ending{"Quitter", 0}, Ending{"Sigint", SIGINT},
                                           Ending{"Sighup", SIGHUP}, Ending{"Sigterm", SIGTERM},
                                           Ending{"Sigkill", SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brumeau::test
