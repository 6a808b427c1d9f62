#pragma once
// What several benchmarks share: the processes of the machine as /proc lists them, and the
// surroundings of a question answered by the scripted `claude`.
#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/question_rig.h"
#include "support/temp.h"

namespace brumeau::bench {

// One process from /proc/<pid>/stat: its name and the fields after it, from the state on (so
// fields[1] is the parent, fields[11] and fields[12] the user and system CPU ticks).
struct ProcessStat {
  pid_t pid = 0;
  std::string name;
  std::vector<std::string> fields;
  pid_t parent() const { return fields.size() > 1 ? std::atoi(fields[1].c_str()) : 0; }
};

inline std::vector<ProcessStat> list_processes() {
  std::vector<ProcessStat> found;
  DIR* proc = opendir("/proc");
  while (dirent* e = proc ? readdir(proc) : nullptr) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto open = stat.find('(');
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size())
      continue;
    ProcessStat process{pid, stat.substr(open + 1, close - open - 1), {}};
    std::istringstream rest(stat.substr(close + 2));
    for (std::string field; rest >> field;) process.fields.push_back(field);
    found.push_back(std::move(process));
  }
  if (proc) closedir(proc);
  return found;
}

// A question's surroundings: the scripted `claude` as the local model with `answers`, no answer
// server, the accessibility script's stand-in interpreter listing an empty window, and a real
// image for the extension's Screenshot to name.
struct ScriptedQuestion {
  explicit ScriptedQuestion(const std::vector<std::string>& answers) {
    claude.set_answers(answers);
    test::write_file(agent.path() / "stdout", R"({"window": "", "elements": []})");
    test::write_file(shot, test::tiny_png());
  }
  test::ScriptedClaudeHome claude;
  test::ScopedEnv home{"HOME", claude.home().string()};
  test::ScopedEnv plan{"FAKE_CLAUDE_PLAN", claude.plan().string()};
  test::ScopedEnv no_server{"BRUMEAU_BACKEND_URL", std::nullopt};
  test::ScopedEnv no_dev{"BRUMEAU_DEV", std::nullopt};
  test::TempDir agent;
  test::ScopedEnv agent_dir{"AGENT_FAKE_DIR", agent.path().string()};
  test::ScopedEnv path{"PATH", std::string(BRUMEAU_FAKES_DIR "/agent:") + std::getenv("PATH")};
  std::filesystem::path shot = agent.path() / "shot.png";
};

}  // namespace brumeau::bench
