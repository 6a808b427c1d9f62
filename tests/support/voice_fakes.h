#pragma once
// The world of the voice stand-ins (tests/fakes/voice): a home whose data folder holds
// whisper-cli, its model, piper/piper and its voice; a folder first on PATH with pw-record and
// pw-play; a runtime folder; and the folder where every stand-in appends what it saw, one JSON
// line per run. HOME, PATH, XDG_RUNTIME_DIR and FAKE_VOICE_RECORD point there for the object's
// life, and the stand-ins' knobs start unset.
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/bus.h"
#include "support/temp.h"

namespace brumeau::test {

class VoiceFakes {
 public:
  VoiceFakes();

  // Puts the claude stand-in at $HOME/.local/bin/claude, answering every question with
  // `answer`; what it was given lands in claude_record().
  void install_claude(const std::string& answer);
  std::filesystem::path claude_record() const { return root_.path() / "claude"; }
  // The whole standard input of the claude stand-in's last run.
  std::string claude_input() const;

  // The JSON lines the stand-in `program` wrote so far ("pw-record", "whisper-cli", ...).
  std::vector<nlohmann::json> calls(const std::string& program) const;
  // Waits until `program` wrote at least `count` lines; returns them.
  std::vector<nlohmann::json> wait_for_calls(
      const std::string& program, size_t count,
      std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  std::filesystem::path home() const { return root_.path() / "home"; }
  std::filesystem::path data() const { return home() / ".local/share/brumeau"; }
  std::filesystem::path runtime() const { return root_.path() / "runtime"; }
  std::filesystem::path bin() const { return root_.path() / "bin"; }
  std::filesystem::path record() const { return root_.path() / "record"; }

 private:
  TempDir root_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Bytes as the stand-ins record them: lower-case hex.
std::string hex(std::string_view bytes);

// How many match rules on `bus` hold `fragment` (such as "member='Talk'"): a listener has
// subscribed once the bus holds its rule, and signals sent before that are lost.
size_t count_match_rules(PrivateBus& bus, const std::string& fragment);
bool wait_for_match_rules(PrivateBus& bus, const std::string& fragment, size_t count,
                          std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace brumeau::test
