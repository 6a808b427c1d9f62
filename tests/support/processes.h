#pragma once
// Processes as a test sees them from outside: whether one is gone, and which ones a program
// started with a given runtime folder left on the machine.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <vector>

namespace brumeau::test {

// No process has this id any more.
bool process_gone(pid_t pid);
// Gone, or ended and waiting only for its parent (init, for an orphan) to reap it.
bool process_ended(pid_t pid);

// The processes that inherited XDG_RUNTIME_DIR=`runtime` and whose /proc folder `is_it` accepts:
// once their program is gone they belong to init and no longer show as its children.
std::vector<pid_t> processes_of_runtime(
    const std::filesystem::path& runtime,
    const std::function<bool(const std::filesystem::path&)>& is_it);

}  // namespace brumeau::test
