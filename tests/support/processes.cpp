/*
 * Inspects processes and threads through kill and the /proc files, reading them as text.
 * process_ended and thread_waits parse the state letter of a stat file, the environment search
 * scans every numeric /proc folder, and thread_waits_within polls thread_waits until a deadline.
 */
#include "support/processes.h"

#include <signal.h>
#include <sys/syscall.h>

#include <cerrno>
#include <string>
#include <thread>

#include "support/temp.h"

namespace brumeau::test {

namespace fs = std::filesystem;

// Signal 0 only checks the id; a refusal for lack of permission (EPERM) still means the process
// exists.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

bool process_ended(pid_t pid) {
  if (process_gone(pid)) return true;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The state follows the last ") ", since the command name inside the parentheses may itself hold
  // spaces or parentheses.
  const auto state = stat.rfind(") ");
  return state != std::string::npos && stat.compare(state + 2, 1, "Z") == 0;
}

std::vector<pid_t> processes_with_environment(std::string_view entry_part,
                                              const std::function<bool(const fs::path&)>& is_it) {
  std::vector<pid_t> found;
  std::error_code ignored;
  // An unreadable /proc ends the loop at once and gives an empty list.
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!is_it(entry.path())) continue;
    if (read_file(entry.path() / "environ").find(entry_part) != std::string::npos)
      found.push_back(std::stoi(name));
  }
  return found;
}

std::vector<pid_t> processes_of_runtime(const fs::path& runtime,
                                        const std::function<bool(const fs::path&)>& is_it) {
  // The trailing NUL makes the match end at the value's end: runtime /tmp/a then matches
  // XDG_RUNTIME_DIR=/tmp/a but not XDG_RUNTIME_DIR=/tmp/ab.
  return processes_with_environment("XDG_RUNTIME_DIR=" + runtime.string() + '\0', is_it);
}

bool thread_waits(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  const std::string stat = read_file(task + "/stat");
  const auto state = stat.rfind(") ");
  if (state == std::string::npos || stat.compare(state + 2, 1, "S") != 0) return false;
  // The first field is the number of the system call the thread is blocked in ("running" or
  // -1 when it is in none).
  const std::string call = read_file(task + "/syscall");
  if (call.empty() || call[0] < '0' || call[0] > '9') return false;
  const long number = std::stol(call);
  for (long waiting : {
#ifdef SYS_poll
           long{SYS_poll},
#endif
#ifdef SYS_select
           long{SYS_select},
#endif
#ifdef SYS_epoll_wait
           long{SYS_epoll_wait},
#endif
           long{SYS_ppoll}, long{SYS_pselect6}, long{SYS_epoll_pwait}, long{SYS_futex}})
    if (number == waiting) return true;
  return false;
}

bool thread_waits_within(pid_t tid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Checks at least once, even with a zero limit.
  while (!thread_waits(tid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace brumeau::test
