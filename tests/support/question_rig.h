#pragma once
// What the question tests need around the pipeline: a home folder whose `claude` is the scripted
// stand-in, a real image for the stand-in extension's Screenshot to name, and a way to tell that a
// listener has subscribed on a private bus.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/bus.h"
#include "support/temp.h"

namespace brumeau::test {

// A small valid PNG image (1x1, one opaque pixel).
std::string tiny_png();

// A home folder with tests/fakes/claude-scripted as .local/bin/claude, the plan that it answers
// from and the folder where it records each run (input-n, question-n, image-n).
class ScriptedClaudeHome {
 public:
  ScriptedClaudeHome();
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path record() const { return home_.path() / "claude-record"; }
  std::filesystem::path plan() const { return home_.path() / "claude-plan.json"; }
  std::filesystem::path gate() const { return home_.path() / "claude-gate"; }
  std::filesystem::path history_file() const {
    return home_.path() / ".local/share/brumeau/conversations.json";
  }
  // Answers, in order, one per run of the program; "{{label}}" stands for the listed id.
  void set_answers(const std::vector<std::string>& answers);
  // What the n-th run (from 1) was asked, and the image it was given; empty when there was none.
  std::string question(int run) const;
  std::string image(int run) const;
  int runs() const;

 private:
  TempDir home_;
};

// Whether some connection on `bus` has a match rule holding `fragment` (such as "member='Ask'"),
// through the bus's own statistics interface; waits until so or `limit` passes.
bool wait_for_match_rule(PrivateBus& bus, const std::string& fragment,
                         std::chrono::milliseconds limit = std::chrono::seconds(30));

// The Screenshot body the stand-in extension returns: `path`, the monitor and the image size.
std::string screenshot_method_code(const std::filesystem::path& path);

}  // namespace brumeau::test
