// The whole program: it starts on a virtual display with a private session bus and an empty home,
// stays up, and leaves with status 0 through the shell's exit path when the session, a terminal or
// its user ends it, at once after start as well as while it runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/bus.h"
#include "support/desktop.h"
#include "support/display.h"
#include "support/processes.h"
#include "support/program.h"
#include "support/shell_mock.h"
#include "support/signals.h"
#include "support/temp.h"
#include "util/process.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

namespace brumeau {
namespace {

// The lines of `err` holding `needle`, but those of WebKit's own processes ("(WebKitWebProcess:N):
// ...", "(WebKitNetworkProcess:N): ..."), which write to the same standard error.
std::vector<std::string> program_lines_with(const std::string& err, const std::string& needle) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(start, end - start);
    if (line.find(needle) != std::string::npos && !line.starts_with("(WebKit"))
      found.push_back(line);
    start = end + 1;
  }
  return found;
}

using namespace std::chrono_literals;

// The WebKit helpers of the program started with this XDG_RUNTIME_DIR.
std::vector<pid_t> webkit_helpers(const std::filesystem::path& runtime) {
  return test::processes_of_runtime(runtime, [](const std::filesystem::path& process) {
    const std::string cmdline = test::read_file(process / "cmdline");
    return cmdline.find("WebKitWebProcess") != std::string::npos ||
           cmdline.find("WebKitNetworkProcess") != std::string::npos;
  });
}

bool webkit_helpers_gone(const std::filesystem::path& runtime, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!webkit_helpers(runtime).empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

struct Ending {
  const char* name;
  int signal;
  // At once after start, or once the overlay is up.
  bool at_once;
};

class ProgramEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(ProgramEnding, LeavesWithStatusZeroAndNothingBehind) {
  const Ending& ending = GetParam();
  const char* binary = std::getenv("BRUMEAU_BINARY");
  ASSERT_NE(binary, nullptr);
  test::Xvfb display;
  test::PrivateBus bus;
  test::TempDir home;
  test::TempDir runtime;
  // The stand-in extension, which hears from the page once the page is up.
  test::ShellExtension extension{bus};

  test::RunningProgram child({binary}, test::program_environment({display.display(), bus.address(),
                                                                  home.path(), runtime.path()}));

  if (ending.at_once) {
    ASSERT_TRUE(test::handles_within(child.pid(), ending.signal, 30s))
        << "the signal is not handled";
  } else {
    // Up: the overlay window is on the display and the page's script runs, for it places its
    // window through the extension; the program is still there after that.
    ASSERT_TRUE(test::window_maps(display.display(), "brumeau-overlay", 60s))
        << "no overlay window";
    ASSERT_TRUE(extension.wait_for_call("Place(", 90s)) << "the page never came up\n"
                                                        << child.err();
    int status = 0;
    ASSERT_EQ(waitpid(child.pid(), &status, WNOHANG), 0) << "the program ended on its own";
    EXPECT_FALSE(webkit_helpers(runtime.path()).empty()) << "no WebKit helper to end";
  }

  auto waited = child.end(ending.signal);
  const std::string err = child.err();
  ASSERT_TRUE(waited.has_value());
  ASSERT_TRUE(WIFEXITED(*waited)) << "ended by signal " << WTERMSIG(*waited) << "\n" << err;
  EXPECT_EQ(WEXITSTATUS(*waited), 0) << err;
  EXPECT_EQ(err.find("panicked"), std::string::npos) << err;
  EXPECT_EQ(err.find("Failed to setup app"), std::string::npos) << err;
  // The program's own CRITICAL lines, that is: WebKit's web process shares the program's standard
  // error, and once in a dozen whole runs, with three programs loading their pages at the same
  // moment, it wrote one of its own while loading ("(WebKitWebProcess:N): GLib-GObject-CRITICAL").
  EXPECT_EQ(program_lines_with(err, "CRITICAL"), std::vector<std::string>{}) << err;
  // The tray icon's private folder goes with the program, and so do the page's helpers.
  for (const auto& entry : std::filesystem::directory_iterator(runtime.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("brumeau-tray-")) << entry.path();
  EXPECT_TRUE(webkit_helpers_gone(runtime.path(), 30s)) << "a WebKit helper outlived the program";
}

INSTANTIATE_TEST_SUITE_P(Program, ProgramEnding,
                         ::testing::Values(Ending{"SigintAtOnce", SIGINT, true},
                                           Ending{"SighupAtOnce", SIGHUP, true},
                                           Ending{"SigtermAtOnce", SIGTERM, true},
                                           Ending{"SigintWhileRunning", SIGINT, false},
                                           Ending{"SighupWhileRunning", SIGHUP, false},
                                           Ending{"SigtermWhileRunning", SIGTERM, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brumeau
