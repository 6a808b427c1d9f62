#include "support/processes.h"

#include <signal.h>

#include <cerrno>
#include <string>

#include "support/temp.h"

namespace brumeau::test {

namespace fs = std::filesystem;

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

bool process_ended(pid_t pid) {
  if (process_gone(pid)) return true;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto state = stat.rfind(") ");
  return state != std::string::npos && stat.compare(state + 2, 1, "Z") == 0;
}

std::vector<pid_t> processes_of_runtime(const fs::path& runtime,
                                        const std::function<bool(const fs::path&)>& is_it) {
  std::vector<pid_t> found;
  const std::string marker = "XDG_RUNTIME_DIR=" + runtime.string() + '\0';
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!is_it(entry.path())) continue;
    if (read_file(entry.path() / "environ").find(marker) != std::string::npos)
      found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace brumeau::test
