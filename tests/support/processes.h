#pragma once
// Processes as a test sees them from outside: whether one is gone, which ones a program started
// with a given runtime folder left on the machine, and whether a thread of the test's own waits.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace brumeau::test {

// No process has this id any more.
bool process_gone(pid_t pid);
// Gone, or ended and waiting only for its parent (init, for an orphan) to reap it.
bool process_ended(pid_t pid);

// The processes whose environment holds `entry_part` (a whole "NAME=value\0" or a part of one)
// and whose /proc folder `is_it` accepts.
std::vector<pid_t> processes_with_environment(
    std::string_view entry_part, const std::function<bool(const std::filesystem::path&)>& is_it);

// The processes that inherited XDG_RUNTIME_DIR=`runtime` and whose /proc folder `is_it` accepts:
// once their program is gone they belong to init and no longer show as its children.
std::vector<pid_t> processes_of_runtime(
    const std::filesystem::path& runtime,
    const std::function<bool(const std::filesystem::path&)>& is_it);

// The thread `tid` of this process sleeps in the kernel in a wait for events (poll, futex and
// the like): the event that tells a test the thread has reached its blocking wait.
bool thread_waits(pid_t tid);
// Waits until thread_waits(tid), polling every millisecond for at most `limit`.
bool thread_waits_within(pid_t tid, std::chrono::milliseconds limit);

}  // namespace brumeau::test
