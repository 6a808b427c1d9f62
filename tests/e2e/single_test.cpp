// One program per session, and what it leaves when its X server goes. A second start beside a
// running program leaves at once with one line: it shows no window, registers no tray icon,
// starts no process and writes no file, and every question still reaches the model once and
// stays in the history. When the X server goes the program ends with status 1, and its tray
// icon's folder goes with it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "brain/history.h"
#include "support/bus.h"
#include "support/display.h"
#include "support/program.h"
#include "support/question_rig.h"
#include "support/shell_mock.h"
#include "support/temp.h"
#include "support/tray_menu.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

namespace brumeau::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An X server the test can take away under the program.
class GoingXvfb : public Xvfb {
 public:
  using DisplayServer::stop;
};

// What a start of the program came to, with every process it started, and theirs.
struct WholeRun {
  bool ended = false;  // within the limit
  int status = -1;     // the program's raw wait status
  int processes = 0;   // the program and all its descendants
  std::chrono::milliseconds took{};
};

// Runs `binary` under a subreaper of the test's own, which adopts whatever the program leaves
// and counts every process of the tree as it ends, so that a child the program started and that
// ended at once counts too. Standard error goes to `err`; nothing stays after `limit`.
WholeRun run_counting_processes(const std::string& binary, const std::vector<std::string>& env,
                                const fs::path& err, std::chrono::milliseconds limit) {
  // Everything the forked side uses is made before the fork: it runs system calls only.
  std::vector<char*> argv{const_cast<char*>(binary.c_str()), nullptr};
  std::vector<char*> envp;
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const std::string err_path = err.string();
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return {};
  const auto start = std::chrono::steady_clock::now();
  const pid_t reaper = fork();
  if (reaper < 0) return {};
  if (reaper == 0) {
    setpgid(0, 0);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t program = fork();
    if (program == 0) {
      const int null = open("/dev/null", O_RDWR);
      const int out = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(null, 0);
      dup2(null, 1);
      dup2(out, 2);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    int counts[2] = {-1, 0};
    for (;;) {
      int status = 0;
      const pid_t ended = waitpid(-1, &status, 0);
      if (ended < 0) {
        if (errno == EINTR) continue;
        break;
      }
      ++counts[1];
      if (ended == program) counts[0] = status;
    }
    (void)!write(report[1], counts, sizeof counts);
    _exit(0);
  }
  close(report[1]);
  WholeRun run;
  pollfd ready{report[0], POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(limit.count())) == 1) {
    int counts[2] = {-1, 0};
    if (read(report[0], counts, sizeof counts) == sizeof counts) {
      run.ended = true;
      run.status = counts[0];
      run.processes = counts[1];
    }
  }
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  if (!run.ended) kill(-reaper, SIGKILL);
  close(report[0]);
  (void)waitpid(reaper, nullptr, 0);
  return run;
}

// Every path under `root`, as a set.
std::set<fs::path> tree(const fs::path& root) {
  std::set<fs::path> paths;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error))
    paths.insert(it->path());
  return paths;
}

// The runtime folder's tray icon folders.
std::vector<fs::path> tray_folders(const fs::path& runtime) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(runtime))
    if (entry.path().filename().string().starts_with("brumeau-tray-"))
      found.push_back(entry.path());
  return found;
}

// How many viewable windows titled `title` the display holds.
int windows_titled(const std::string& display, const std::string& title) {
  ::Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return -1;
  int count = 0;
  std::vector<Window> pending{DefaultRootWindow(x)};
  while (!pending.empty()) {
    Window at = pending.back();
    pending.pop_back();
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(x, at, &root, &parent, &children, &n)) continue;
    for (unsigned i = 0; i < n; ++i) {
      char* name = nullptr;
      XWindowAttributes attributes;
      if (XFetchName(x, children[i], &name) && name != nullptr && title == name &&
          XGetWindowAttributes(x, children[i], &attributes) && attributes.map_state == IsViewable)
        ++count;
      if (name) XFree(name);
      pending.push_back(children[i]);
    }
    if (children) XFree(children);
  }
  XCloseDisplay(x);
  return count;
}

class OneSession : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* found = std::getenv("BRUMEAU_BINARY");
    ASSERT_NE(found, nullptr);
    binary = found;
    write_file(shot, tiny_png());
    extension.set_method("Screenshot", "", "siiiiii", screenshot_method_code(shot));
  }

  std::vector<std::string> env() {
    return program_environment({display.display(), bus.address(), claude.home(), runtime.path()},
                               {},
                               {"FAKE_CLAUDE_PLAN=" + claude.plan().string(),
                                "FAKE_CLAUDE_RECORD=" + claude.record().string()});
  }

  // The program, up once its tray icon is registered and it listens for questions.
  void start_first() {
    first.emplace(std::vector<std::string>{binary}, env());
    ASSERT_TRUE(wait_for_match_rule(bus, "member='Ask'", 90s)) << first->err();
    Tray tray(bus);
    ASSERT_TRUE(tray.find()) << "no tray icon\n" << first->err();
  }

  std::string binary;
  GoingXvfb display;
  PrivateBus bus;
  ShellExtension extension{bus};
  DbusMock watcher{bus,
                   {"--template", BRUMEAU_FAKES_DIR "/status_notifier.py"},
                   false,
                   "org.kde.StatusNotifierWatcher"};
  ScriptedClaudeHome claude;
  TempDir runtime;
  TempDir outside;  // the test's own files, away from the program's folders
  fs::path shot = outside.path() / "shot.png";
  std::optional<RunningProgram> first;
};

TEST_F(OneSession, ASecondStartLeavesAtOnceAndEveryQuestionIsAnsweredAndKeptOnce) {
  ASSERT_NO_FATAL_FAILURE(start_first());
  ASSERT_TRUE(
      wait_until([&] { return windows_titled(display.display(), "brumeau-overlay") == 1; }, 60s))
      << "no overlay window\n"
      << first->err();
  const auto home_before = tree(claude.home());
  const auto runtime_before = tree(runtime.path());

  const fs::path second_err = outside.path() / "second.err";
  const WholeRun second = run_counting_processes(binary, env(), second_err, 60s);
  ASSERT_TRUE(second.ended) << "the second start did not leave\n" << read_file(second_err);
  ASSERT_TRUE(WIFEXITED(second.status)) << read_file(second_err);
  EXPECT_EQ(WEXITSTATUS(second.status), 0);
  EXPECT_EQ(read_file(second_err), "brumeau: already running\n");
  EXPECT_EQ(second.processes, 1) << "the second start started processes of its own";
  EXPECT_EQ(tree(claude.home()), home_before) << "the second start wrote in the home folder";
  EXPECT_EQ(tree(runtime.path()), runtime_before) << "the second start wrote in the runtime folder";
  std::cout << "second start left after " << second.took.count() << " ms\n";

  // Each question reaches the model once, and the history keeps them all.
  claude.set_answers({"Une fenêtre.", "Un bouton."});
  const std::vector<brain::Exchange> expected{{"Que vois-tu ?", "Une fenêtre."},
                                              {"Et là ?", "Un bouton."}};
  for (size_t n = 1; n <= expected.size(); ++n) {
    extension.emit("Ask", "s", {g_variant_new_string(expected[n - 1].question.c_str())});
    ASSERT_TRUE(wait_until(
        [&] {
          auto saved = brain::parse_conversations(read_file(claude.history_file()));
          return saved && !saved->empty() && saved->back().exchanges.size() == n;
        },
        90s))
        << "question " << n << " was not kept\n"
        << first->err();
  }
  EXPECT_EQ(claude.runs(), 2);
  auto saved = brain::parse_conversations(read_file(claude.history_file()));
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ(saved->front().exchanges, expected);
  EXPECT_EQ(registered_items(bus).size(), 1u);
  EXPECT_EQ(windows_titled(display.display(), "brumeau-overlay"), 1);
  EXPECT_EQ(tray_folders(runtime.path()).size(), 1u);
  EXPECT_EQ(first->terminate(), 0) << first->err();
}

TEST_F(OneSession, TheProgramGoneWithItsXServerLeavesNoTrayFolder) {
  ASSERT_NO_FATAL_FAILURE(start_first());
  ASSERT_EQ(tray_folders(runtime.path()).size(), 1u);

  display.stop();
  // The program ends on its own; SIGTERM would be handled, so nothing is sent.
  const pid_t pid = first->pid();
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        return stat.empty() || stat.find(") Z ") != std::string::npos;
      },
      60s))
      << "the program outlived its X server\n"
      << first->err();
  auto status = first->end(0);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n"
                                  << first->err();
  EXPECT_EQ(WEXITSTATUS(*status), 1) << first->err();
  // The guard removes the folder once the program has gone.
  EXPECT_TRUE(wait_until([&] { return tray_folders(runtime.path()).empty(); }, 15s))
      << "the tray folder stayed";
}

}  // namespace
}  // namespace brumeau::test
