// Work off the calling thread: the names the system shows for the threads, and what happens when
// the system cannot make one more thread. Each case of the latter runs in a fresh process whose
// address space is capped just above what it already uses, so that no new thread's stack can be
// mapped: the real failure of a loaded machine, not a stand-in for it.
#include "util/threads.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "assistant/question.h"
#include "shell_bridge/link.h"
#include "support/fake_shell.h"
#include "tray/tray.h"
#include "webshell/app.h"

namespace brumeau {
namespace {

// Caps the process's address space a little above its present size; false when it cannot.
bool cap_address_space() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("VmSize:")) continue;
    const rlim_t used = std::stoull(line.substr(7)) * 1024;
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0) return false;
    limit.rlim_cur = used + 512 * 1024;
    return setrlimit(RLIMIT_AS, &limit) == 0;
  }
  return false;
}

// Ends the death test's child: 0 when `held`, otherwise the line that says what did not hold.
void end_child(bool held, const char* what) {
  if (!held) std::fprintf(stderr, "did not hold: %s\n", what);
  std::fflush(stderr);
  std::_Exit(held ? 0 : 1);
}

class ThreadStartDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own allocations fail first under a capped address space";
#endif
    // A fresh process: a forked one could take a stack cached from a thread that has ended.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(ThreadStartDeathTest, AThreadThatCannotStartIsReportedAndItsWorkNeverRuns) {
  EXPECT_EXIT(
      {
        if (!cap_address_space()) end_child(false, "the cap");
        std::atomic<bool> ran = false;
        const bool detached = start_detached("account", [&] { ran = true; });
        auto joinable = start_thread("element listing", [&] { ran = true; });
        end_child(!detached && !joinable && !ran, "no thread, no work");
      },
      ::testing::ExitedWithCode(0),
      "brumeau: cannot start the account thread: .+\n"
      "brumeau: cannot start the element listing thread: .+\n");
}

TEST_F(ThreadStartDeathTest, ASpeechThatCannotStartIsSkipped) {
  EXPECT_EXIT(
      {
        ShellProxy proxy(dbus::Connection(), "org.example", "/org/example", "org.example");
        const QuestionSteps steps = default_question_steps(proxy, 0);
        if (!cap_address_space()) end_child(false, "the cap");
        steps.speak("Bonjour");
        end_child(true, "");
      },
      ::testing::ExitedWithCode(0), "brumeau: cannot start the speech thread: .+\n");
}

TEST_F(ThreadStartDeathTest, ABlockingJobNoThreadCanTakeIsDroppedNotKeptForEver) {
  EXPECT_EXIT(
      {
        webshell::BlockingPool pool;
        if (!cap_address_space()) end_child(false, "the cap");
        // The job holds the only other reference: it is dropped once its count is back to one.
        auto held = std::make_shared<int>(0);
        std::atomic<bool> ran = false;
        pool.spawn([held, &ran] { ran = true; });
        pool.spawn([held, &ran] { ran = true; });
        end_child(held.use_count() == 1 && !ran, "both jobs dropped, none run");
      },
      ::testing::ExitedWithCode(0), "brumeau: cannot start the blocking-job thread: .+\n");
}

// The system shows each thread under the name it was started with (`top -H`, /proc), cut to the
// 15 bytes it keeps, joinable and detached alike.
TEST(ThreadNames, AStartedThreadCarriesItsNameFromItsFirstStep) {
  struct Case {
    std::string given;
    std::string shown;
    bool detached;
  };
  const Case cases[] = {
      {"element listing", "element listing", false},
      {"request pump", "request pump", true},
      {"a name longer than the system keeps", "a name longer t", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    // What the thread saw of its own name as it began, read where `top -H` reads it.
    auto seen = std::make_shared<std::promise<std::string>>();
    auto release = std::make_shared<std::promise<void>>();
    auto body = [seen, release] {
      std::ifstream comm("/proc/self/task/" + std::to_string(gettid()) + "/comm");
      std::string name;
      std::getline(comm, name);
      seen->set_value(name);
      release->get_future().wait();
    };
    auto shown = seen->get_future();
    std::optional<std::thread> joinable;
    if (c.detached) {
      ASSERT_TRUE(start_detached(c.given, body));
    } else {
      joinable = start_thread(c.given, body);
      ASSERT_TRUE(joinable.has_value());
    }
    ASSERT_EQ(shown.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(shown.get(), c.shown);
    // And among the process's threads while it runs.
    bool listed = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      listed = listed || name == c.shown;
    }
    EXPECT_TRUE(listed);
    release->set_value();
    if (joinable) joinable->join();
  }
}

// The program cannot go on without these two: the power-profile watcher and a shell link. Their
// failure is the panic's one line, then an abort.
TEST_F(ThreadStartDeathTest, APowerWatcherOrAShellLinkThatCannotStartEndsTheProgram) {
  struct Case {
    const char* what;
    void (*start)(webshell::Shell&);
  } cases[] = {
      {"power-profile",
       [](webshell::Shell& shell) { default_setup_hooks().start_power_watcher(shell); }},
      {"shell-link",
       [](webshell::Shell& shell) {
         spawn_shell_listener(
             shell, [](webshell::Shell&, ShellProxy) -> dbus::Result<void> { return {}; });
       }},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          test::FakeShell shell;
          if (!cap_address_space()) end_child(false, "the cap");
          c.start(shell);
          end_child(false, "the program went on");
        },
        ::testing::KilledBySignal(SIGABRT),
        std::string("^brumeau: cannot start the ") + c.what + " thread: [^\n]+\n$")
        << c.what;
  }
}

}  // namespace
}  // namespace brumeau
