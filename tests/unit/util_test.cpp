/*
 * These tests check the utility layer: folder paths derived from HOME, XDG_RUNTIME_DIR and TMPDIR,
 * whole-line diagnostics under concurrent writers, system error text, and the child process
 * runner. One-shot runs go through run_process, and streamed ones go through Child::spawn with
 * exchange or communicate. Together they cover captured streams and exit status, large or endless
 * output, input left unwritten, missing programs, signal delivery, working folder and environment.
 * Environment changes are made with ScopedEnv so each change is undone at the end of its scope.
 * The last test checks that page and script resources are built into the program.
 */
#include "support/temp.h"
#include "util/diag.h"
#include "util/paths.h"
#include "util/process.h"
#include "util/resources.h"
#include "util/syserr.h"

#include <glib-unix.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

namespace brumeau {
namespace {

TEST(Paths, HomeAndRuntimeFolders) {
  {
    test::ScopedEnv home("HOME", "/home/ana");
    EXPECT_EQ(data_dir(), "/home/ana/.local/share/brumeau");
    EXPECT_EQ(config_dir(), "/home/ana/.config/brumeau");
  }
  {
    test::ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(config_dir(), ".config/brumeau");
  }
  {
    // This HOME value falls back to the relative folder, as an unset HOME does.
    test::ScopedEnv home("HOME", "/home/\xff");
    EXPECT_EQ(config_dir(), ".config/brumeau");
  }
  {
    // An empty value is returned as it is, with no fall back to TMPDIR.
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", "");
    EXPECT_EQ(runtime_dir(), "");
  }
  {
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    test::ScopedEnv tmp("TMPDIR", "/var/tmp/x");
    EXPECT_EQ(runtime_dir(), "/var/tmp/x");
  }
  {
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    test::ScopedEnv tmp("TMPDIR", std::nullopt);
    EXPECT_EQ(runtime_dir(), "/tmp");
  }
}

// Lines from two threads written at once each reach standard error whole: one line is never cut by
// the other's.
TEST(Diagnostics, LinesOfTwoThreadsNeverInterleave) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  // Standard error now writes into the pipe.
  ASSERT_EQ(::dup2(pipe_fds[1], STDERR_FILENO), STDERR_FILENO);
  ::close(pipe_fds[1]);

  std::string received;
  // Reads while the writers run so that they never block on a full pipe.
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, n);
  });
  constexpr int LINES = 400;
  const auto writer = [](char mark) {
    for (int i = 0; i < LINES; ++i) diag(std::string(700, mark) + " " + std::to_string(i));
  };
  std::thread first(writer, 'a');
  std::thread second(writer, 'b');
  first.join();
  second.join();
  ::dup2(saved, STDERR_FILENO);  // the last writer to the pipe goes: the reader sees its end
  ::close(saved);
  reader.join();
  ::close(pipe_fds[0]);

  std::istringstream lines(received);
  std::string line;
  std::set<std::string> seen;
  while (std::getline(lines, line)) {
    // The prefix "brumeau: " is 9 characters long, hence substr(9).
    ASSERT_TRUE(line.starts_with("brumeau: ")) << line.substr(0, 40);
    const std::string body = line.substr(9);
    const char mark = body.empty() ? '?' : body[0];
    // The whole run of 700 marks must be one character, so a line mixed by the other thread fails
    // here.
    ASSERT_TRUE(body.starts_with(std::string(700, mark) + " ")) << line.substr(0, 40);
    seen.insert(line);
  }
  // Each line carries its own index, so 800 distinct lines means none was lost or merged.
  EXPECT_EQ(seen.size(), 2u * LINES);
}

TEST(SystemErrorText, CarriesTheNumber) {
  EXPECT_EQ(system_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(Process, CapturesBothStreamsAndTheStatus) {
  SpawnOptions options;
  // Copies its input to output, writes to standard error, and exits with 3.
  options.argv = {"sh", "-c", "cat; echo oops >&2; exit 3"};
  options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = true;
  auto result = run_process(options, "hello");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->out, "hello");
  EXPECT_EQ(result->err, "oops\n");
  ASSERT_TRUE(WIFEXITED(result->status));
  EXPECT_EQ(WEXITSTATUS(result->status), 3);
}

TEST(Process, LargeOutputOnBothStreamsDoesNotStall) {
  SpawnOptions options;
  // 2 MB go to standard error before any output, so a runner that read only standard output until
  // its end would stall once the error pipe filled.
  options.argv = {"sh", "-c", "head -c 2000000 /dev/zero >&2; head -c 3000000 /dev/zero"};
  options.pipe_stdout = options.pipe_stderr = true;
  auto result = run_process(options);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->out.size(), 3000000u);
  EXPECT_EQ(result->err.size(), 2000000u);
}

// A child that never stops writing what counts for nothing still meets its limits: progress on
// standard error, or output that never ends a line, always ready when it is looked at.
TEST(Process, FloodThatIsNoProgressStillMeetsTheLimits) {
  struct Case {
    const char* name;
    const char* script;
    bool silence;  // the silence limit, else a deadline
  };
  const Case cases[] = {
      {"standard error, silence", "exec yes >&2", true},
      {"standard error, deadline", "exec yes >&2", false},
      {"output without a line end, silence", "yes | tr -d '\\n'", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options;
    options.argv = {"sh", "-c", c.script};
    options.pipe_stdout = options.pipe_stderr = true;
    auto child = Child::spawn(options);
    ASSERT_TRUE(child.has_value());
    ChildIo io;
    io.on_stdout = [](std::string_view) { return Flow::more; };
    io.on_stderr = [](std::string_view) {};
    if (c.silence)
      io.silence_limit = std::chrono::milliseconds(300);
    else
      io.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // The test's own bound, far past the limit: without it a fault would hang here.
    StopSignal stop;
    io.stop = &stop;
    std::atomic<bool> finished = false;
    // Raises stop after 30 seconds (600 × 50 ms) at most, or as soon as the exchange has finished.
    std::thread guard([&] {
      for (int i = 0; i < 600 && !finished; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      stop.raise();
    });
    auto done = child->exchange(io);
    finished = true;
    guard.join();
    ASSERT_FALSE(done.has_value());
    // ETIMEDOUT comes from the limit under test; ECANCELED would mean the guard's stop ended it.
    EXPECT_EQ(done.error(), ETIMEDOUT) << "ECANCELED: the limit never ended the exchange";
  }
}

TEST(Process, ChildThatIgnoresItsInputDoesNotStall) {
  SpawnOptions options;
  options.argv = {"true"};
  options.pipe_stdin = true;
  // 1 MiB of input to a child that exits without reading any of it; the run must still succeed.
  auto result = run_process(options, std::string(1 << 20, 'x'));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(WIFEXITED(result->status));
}

TEST(Process, InputThatCouldNotBeWrittenIsReportedWhenAsked) {
  SpawnOptions options;
  options.pipe_stdin = options.pipe_stdout = true;
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int input_error;
    std::string out;
  };
  // More input than a pipe holds, so the child's exit always finds some of it unwritten.
  const std::string input(1 << 20, 'x');
  const std::vector<Case> cases = {
      {"child reads everything", {"sh", "-c", "wc -c"}, 0, "1048576\n"},
      {"child closes its input", {"sh", "-c", "exec 0<&-; echo bye"}, EPIPE, "bye\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    options.argv = c.argv;
    auto child = Child::spawn(options);
    ASSERT_TRUE(child.has_value());
    int input_error = 0;
    std::string out;
    auto io = child->communicate(
        input, [&](std::string_view s) { out.append(s); }, nullptr, input_error);
    ASSERT_TRUE(io.has_value());
    EXPECT_EQ(input_error, c.input_error);
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(child->wait().has_value());
  }
}

TEST(Process, MissingProgramGivesItsErrno) {
  SpawnOptions options;
  options.argv = {"brumeau-no-such-program"};
  auto child = Child::spawn(options);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error(), ENOENT);
}

// What this program may do with a signal while it starts a child.
enum class Disposition { HANDLED, IGNORED, BLOCKED };

// Returning G_SOURCE_CONTINUE keeps the handler installed until the test removes it.
gboolean keep_handling(gpointer) { return G_SOURCE_CONTINUE; }

// Joins the signal's short name with the disposition, e.g. "INTHandled" for SIGINT; the array
// follows the enum's order.
std::string case_name(const ::testing::TestParamInfo<std::tuple<int, Disposition>>& info) {
  const char* names[] = {"Handled", "Ignored", "Blocked"};
  return std::string(sigabbrev_np(std::get<0>(info.param))) +
         names[static_cast<int>(std::get<1>(info.param))];
}

class ChildSignals : public ::testing::TestWithParam<std::tuple<int, Disposition>> {};

// A child such as the voice recorder stops on its signal with the default action, whatever this
// program does with that signal.
TEST_P(ChildSignals, ReachTheChildWithTheirDefaultAction) {
  const auto [signal, disposition] = GetParam();
  guint source = 0;
  struct sigaction previous {};
  sigset_t previous_mask;
  // The current mask is saved so that blocking can be undone afterwards.
  pthread_sigmask(SIG_SETMASK, nullptr, &previous_mask);
  switch (disposition) {
    case Disposition::HANDLED:
      // GLib installs its own handling for this signal while the source exists.
      source = g_unix_signal_add(signal, &keep_handling, nullptr);
      break;
    case Disposition::IGNORED: {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigaction(signal, &ignore, &previous);
      break;
    }
    case Disposition::BLOCKED: {
      sigset_t blocked;
      sigemptyset(&blocked);
      sigaddset(&blocked, signal);
      pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
      break;
    }
  }
  SpawnOptions options;
  options.argv = {"sleep", "30"};
  auto child = Child::spawn(options);
  // All three changes are undone before the checks, so only the spawn runs under the altered
  // state.
  if (source) g_source_remove(source);
  if (disposition == Disposition::IGNORED) sigaction(signal, &previous, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ASSERT_TRUE(child.has_value());

  // The child must still have the default action for the signal; otherwise it would not die from
  // it.
  child->kill(signal);
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFSIGNALED(*status)) << "exited with " << WEXITSTATUS(*status);
  EXPECT_EQ(WTERMSIG(*status), signal);
}

// 3 signals × 3 dispositions give 9 cases.
INSTANTIATE_TEST_SUITE_P(Process, ChildSignals,
                         ::testing::Combine(::testing::Values(SIGINT, SIGHUP, SIGTERM),
                                            ::testing::Values(Disposition::HANDLED,
                                                              Disposition::IGNORED,
                                                              Disposition::BLOCKED)),
                         &case_name);

TEST(Process, WorkingFolderAndEnvironment) {
  test::TempDir dir;
  test::ScopedEnv secret("BRUMEAU_TEST_SECRET", "x");
  SpawnOptions options;
  options.argv = {"sh", "-c", "pwd; echo ${BRUMEAU_TEST_SECRET:-gone}"};
  options.cwd = dir.path();
  // The variable is set here but removed from the child's environment.
  options.env = environment_without({"BRUMEAU_TEST_SECRET"});
  options.pipe_stdout = true;
  auto result = run_process(options);
  ASSERT_TRUE(result.has_value());
  // pwd prints the folder, and "gone" shows the variable did not reach the child.
  EXPECT_EQ(result->out, dir.path().string() + "\ngone\n");
}

TEST(Resources, PageAndScriptAreEmbedded) {
  auto index = embedded_file(std::string(PAGE_RESOURCE_PREFIX) + "/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_NE(index->find("<div id=\"stage\"></div>"), std::string::npos);
  EXPECT_TRUE(embedded_file(AGENT_SCRIPT_RESOURCE).has_value());
  // An unknown path gives no value rather than an empty file.
  EXPECT_FALSE(embedded_file("/nothing").has_value());
}

}  // namespace
}  // namespace brumeau
