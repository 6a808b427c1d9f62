// The road's timings on a plain X11 desktop, with the scripted `claude` answering at once: from
// Return in the stand-in's prompt to the first streamed text in the bubble, to the answer fully
// typed (the page asks for the follow-up field), and from the click on the confirm button to the
// field filled; then the CPU that the program and its WebKit processes use while the question
// waits for consent with the ghost at rest. Prints figures; asserts nothing about them.
//
// Usage: bench_road [rounds] [seconds of CPU measured]   (defaults: 3, 10)
#include "../tests/e2e/road_harness.h"
#include "bench_support.h"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string_view>

namespace brumeau::test::road {
namespace {

using Clock = std::chrono::steady_clock;

int rounds = 3;
int cpu_seconds = 10;

double ms_since(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// CPU clock ticks used so far by `root` and every process below it.
long long tree_ticks(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, long long> ticks;
  for (const auto& process : bench::list_processes()) {
    if (process.fields.size() < 13) continue;
    parent[process.pid] = process.parent();
    ticks[process.pid] = std::stoll(process.fields[11]) + std::stoll(process.fields[12]);
  }
  long long sum = 0;
  for (auto& [pid, t] : ticks) {
    for (pid_t at = pid; at > 1; at = parent.count(at) ? parent[at] : 0)
      if (at == root) {
        sum += t;
        break;
      }
  }
  return sum;
}

class RoadBench : public Desktop {};

TEST_F(RoadBench, Figures) {
  ASSERT_NO_FATAL_FAILURE(start_standin());
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(start_form());
  for (int round = 1; round <= rounds; ++round) {
    write_file(state_path, "{}");
    form.reset();
    ASSERT_NO_FATAL_FAILURE(start_form());
    // A new conversation each round, so that each asks for consent: the program restarts.
    if (round > 1) {
      end_child(program);
      std::filesystem::remove(claude.history_file());
      ASSERT_NO_FATAL_FAILURE(start_program());
      ASSERT_NO_FATAL_FAILURE(start_form());
    }
    claude.set_answers(
        {"Je mets ton nom dans le champ du formulaire, tout de suite si tu es "
         "d'accord. [REMPLIR:{{Nom}}:Marie Dupré]"});
    const size_t allowed = watch.follow_ups(ALLOW);
    ASSERT_NO_FATAL_FAILURE(open_prompt());
    xdotool({"type", "--delay", "5", "--", "remplis mon nom"});
    // Settled before the question: the bubble of the previous round is gone.
    ASSERT_TRUE(wait_until([&] { return !bubble().shown(); }, 60s));
    auto start = Clock::now();
    xdotool({"key", "Return"});
    bool first = wait_until([&] { return bubble().shown() && bubble().ink_pixels > 0; }, 60s);
    double first_ms = ms_since(start);
    bool typed = wait_until([&] { return watch.follow_ups(ALLOW) > allowed; }, 60s);
    double typed_ms = ms_since(start);
    ASSERT_TRUE(wait_until([&] { return follow_up_shown(); }, 30s));

    if (round == 1) {
      // The ghost at rest while the question waits for consent.
      std::this_thread::sleep_for(3s);
      const long long before = tree_ticks(program->pid());
      auto from = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(cpu_seconds));
      const double seconds = ms_since(from) / 1000;
      const double cpu = double(tree_ticks(program->pid()) - before) / sysconf(_SC_CLK_TCK);
      std::printf("cpu waiting for consent: %.2f s of CPU in %.1f s (%.0f %% of one core)\n", cpu,
                  seconds, 100 * cpu / seconds);
    }

    auto clicked = Clock::now();
    ASSERT_NO_FATAL_FAILURE(click_confirm());
    bool filled = wait_until([&] { return state()["entries"]["nom"] == "Marie Dupré"; }, 60s);
    double filled_ms = ms_since(clicked);
    std::printf(
        "round %d: Return to first partial shown %s%.0f ms, to answer typed %s%.0f ms; click to "
        "field filled %s%.0f ms\n",
        round, first ? "" : "(timed out) ", first_ms, typed ? "" : "(timed out) ", typed_ms,
        filled ? "" : "(timed out) ", filled_ms);
    std::fflush(stdout);
  }
}

}  // namespace
}  // namespace brumeau::test::road

int main(int argc, char** argv) {
  // As in the program: a write to a pipe whose reader has gone fails instead of killing us.
  std::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  // The road's harness starts the program that ctest names; by hand, the one built beside us.
  setenv("BRUMEAU_BINARY", BRUMEAU_BINARY_DIR "/brumeau", 0);
  auto number = [](std::string_view arg, int& out) {
    auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), out);
    return ec == std::errc{} && end == arg.data() + arg.size() && out >= 1;
  };
  using brumeau::test::road::cpu_seconds;
  using brumeau::test::road::rounds;
  if (argc > 3 || (argc > 1 && !number(argv[1], rounds)) ||
      (argc > 2 && !number(argv[2], cpu_seconds))) {
    std::fputs("usage: bench_road [rounds] [seconds of CPU measured]\n", stderr);
    return 2;
  }
  return RUN_ALL_TESTS();
}
