// How often the program's own threads wake while nothing happens: at rest, and with the overlay
// paused because the stand-in extension reports a full-screen window.
//
// Starts a virtual display, a private session bus with the stand-in extension and a mocked
// StatusNotifier watcher, a private system bus with the mocked power-profiles service, and the
// program (default build/brumeau). Once every link listener has subscribed and the page had time
// to settle, it counts the context switches (voluntary and not) of each of the program's threads,
// from /proc/<pid>/task/*/status, over the given span (10 s unless told), first at rest and then
// after the extension said Fullscreen true. The web process is not one of the program's threads;
// its context switches are printed beside them, for scale. Prints figures; asserts nothing.
//
// Usage: bench_idle_wakeups [program] [seconds]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "support/bus.h"
#include "support/display.h"
#include "support/program.h"
#include "support/question_rig.h"
#include "support/shell_mock.h"
#include "support/temp.h"

namespace brumeau::bench {
namespace {

using namespace std::chrono_literals;

// Context switches so far of each thread of `pid`, by thread id, with the thread's name.
struct ThreadCount {
  std::string name;
  long switches = 0;
};

std::map<pid_t, ThreadCount> thread_switches(pid_t pid) {
  std::map<pid_t, ThreadCount> found;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream in(entry.path() / "status");
    ThreadCount count;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Name:", 0) == 0) {
        count.name = line.substr(line.find_first_not_of(" \t", 5));
      } else if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                 line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        count.switches += std::atol(line.c_str() + line.find(':') + 1);
      }
    }
    const pid_t tid = std::atoi(entry.path().filename().c_str());
    // The main thread apart: it serves the page's frames, the others are the program's own.
    if (tid == pid) count.name = "(main thread)";
    found[tid] = count;
  }
  return found;
}

// The switches between two counts, thread by thread: a thread started since counts from nothing,
// one ended since is left out.
long switches_between(const std::map<pid_t, ThreadCount>& before,
                      const std::map<pid_t, ThreadCount>& after,
                      std::map<std::string, long>* by_name = nullptr) {
  long sum = 0;
  for (const auto& [tid, count] : after) {
    auto earlier = before.find(tid);
    const long spent = count.switches - (earlier != before.end() ? earlier->second.switches : 0);
    if (by_name != nullptr) (*by_name)[count.name] += spent;
    sum += spent;
  }
  return sum;
}

// The program's web processes: its children named WebKitWebProcess (cut to 15 by the kernel).
std::vector<pid_t> web_processes(pid_t program) {
  std::vector<pid_t> found;
  for (const auto& process : list_processes())
    if (process.parent() == program && process.name.rfind("WebKitWebProces", 0) == 0)
      found.push_back(process.pid);
  return found;
}

// Counts over `span` and prints the program's rate per thread name, its total and the web
// process's.
void measure(FILE* out, const char* state, pid_t program, std::chrono::seconds span) {
  const auto webs = web_processes(program);
  auto before = thread_switches(program);
  std::map<pid_t, std::map<pid_t, ThreadCount>> web_before;
  for (pid_t web : webs) web_before[web] = thread_switches(web);
  std::this_thread::sleep_for(span);
  auto after = thread_switches(program);
  long web_switches = 0;
  for (pid_t web : webs) web_switches += switches_between(web_before[web], thread_switches(web));

  const double seconds = static_cast<double>(span.count());
  std::map<std::string, long> by_name;
  const long sum = switches_between(before, after, &by_name);
  std::fprintf(out, "%s, over %.0f s: the program's threads %.1f switches a second\n", state,
               seconds, static_cast<double>(sum) / seconds);
  for (const auto& [name, spent] : by_name) {
    if (spent > 0)
      std::fprintf(out, "    %-16s %.1f/s\n", name.c_str(), static_cast<double>(spent) / seconds);
  }
  std::fprintf(out, "  the web process (for scale)     %.1f switches a second\n",
               static_cast<double>(web_switches) / seconds);
  std::fflush(out);
}

int run(FILE* out, const std::string& program, std::chrono::seconds span) {
  test::TempDir home;
  test::TempDir runtime;
  test::Xvfb display;
  test::PrivateBus bus;
  test::PrivateBus system;
  test::ShellExtension extension(bus);
  test::DbusMock watcher(bus, {"--template", BRUMEAU_FAKES_DIR "/status_notifier.py"}, false,
                         "org.kde.StatusNotifierWatcher");
  test::DbusMock profiles(system,
                          {"--template", BRUMEAU_FAKES_DIR "/power_profiles.py", "-p", "{}"}, true,
                          "org.freedesktop.UPower.PowerProfiles");
  test::RunningProgram running(
      {program},
      test::program_environment({display.display(), bus.address(), home.path(), runtime.path()}, {},
                                {"DBUS_SYSTEM_BUS_ADDRESS=" + system.address()}));
  for (const char* member :
       {"member='Fullscreen'", "member='PointerMoved'", "member='Feedback'", "member='Ask'"}) {
    if (!test::wait_for_match_rule(bus, member)) {
      std::fprintf(out, "the program's %s listener did not come up\n", member);
      return 1;
    }
  }
  if (!test::wait_for_match_rule(system, "member='PropertiesChanged'"))
    std::fprintf(out, "(the power profile watcher did not come up)\n");
  // Let the page load and settle.
  std::this_thread::sleep_for(3s);
  measure(out, "at rest", running.pid(), span);
  extension.emit("Fullscreen", "b", {g_variant_new_boolean(TRUE)});
  std::this_thread::sleep_for(2s);
  measure(out, "paused (a full-screen window)", running.pid(), span);
  std::fprintf(out, "goal: at most 5 a second while paused\n");
  return 0;
}

}  // namespace
}  // namespace brumeau::bench

int main(int argc, char** argv) {
  // The figures alone on standard output: the program, the mocks and the display server write to
  // the same descriptors, which go to /dev/null.
  FILE* out = fdopen(dup(STDOUT_FILENO), "w");
  int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);
  const std::string program = argc > 1 ? argv[1] : BRUMEAU_BINARY_DIR "/brumeau";
  const long seconds = argc > 2 ? std::atol(argv[2]) : 10;
  if (seconds < 1) {
    std::fprintf(out, "usage: bench_idle_wakeups [program] [seconds]\n");
    return 2;
  }
  return brumeau::bench::run(out, program, std::chrono::seconds(seconds));
}
