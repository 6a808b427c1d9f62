/*
 * Sets up a throwaway home for the voice fake programs and reads back what they logged. The
 * constructor first creates the folders, then links the fakes and their data files into them, and
 * only then points the environment at them. The ScopedEnv entries in env_ hold that environment
 * for as long as the object lives. install_claude adds the claude fake and its canned reply when a
 * test asks for it. calls and wait_for_calls parse one program's JSON log, while count_match_rules
 * and wait_for_match_rules poll a private bus so a test can wait until a listener has subscribed.
 */
#include "support/voice_fakes.h"

#include <cstdlib>
#include <fstream>
#include <thread>

namespace brumeau::test {

namespace fs = std::filesystem;

namespace {
const fs::path VOICE_FAKES = BRUMEAU_FAKES_DIR "/voice";
}

VoiceFakes::VoiceFakes() {
  // Every folder is created before any link or file below it, because create_symlink needs its
  // parent folder to exist; data()/"piper" is made so that the piper link can sit at piper/piper.
  for (const auto& folder : {data() / "piper", runtime(), bin(), record(), claude_record()})
    fs::create_directories(folder);
  fs::create_symlink(VOICE_FAKES / "whisper-cli", data() / "whisper-cli");
  fs::create_symlink(VOICE_FAKES / "piper", data() / "piper/piper");
  write_file(data() / "ggml-base-q5_1.bin", "modèle");
  write_file(data() / "fr_FR-siwis-medium.onnx", "voix");
  fs::create_symlink(VOICE_FAKES / "pw-record", bin() / "pw-record");
  fs::create_symlink(VOICE_FAKES / "pw-play", bin() / "pw-play");

  // PATH is read before the PATH entry below replaces it. The caller's entries follow bin(), so
  // the fakes shadow pw-record and pw-play while other programs still resolve; when PATH is unset,
  // /usr/bin:/bin follows instead.
  const char* path = std::getenv("PATH");
  env_.push_back(std::make_unique<ScopedEnv>("HOME", home().string()));
  env_.push_back(std::make_unique<ScopedEnv>(
      "PATH", bin().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")));
  env_.push_back(std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", runtime().string()));
  env_.push_back(std::make_unique<ScopedEnv>("FAKE_VOICE_RECORD", record().string()));
  // Every listed knob is unset, so an environment left by the caller cannot change how a fake
  // behaves; a test sets the ones it needs after construction.
  for (const char* knob : {"FAKE_PW_RECORD_DATA",     "FAKE_PW_RECORD_EXIT",
                           "FAKE_PW_PLAY_SECONDS",    "FAKE_WHISPER_STDOUT",
                           "FAKE_WHISPER_STATUS",     "FAKE_PIPER_SECONDS",
                           "FAKE_PIPER_STATUS",       "FAKE_PIPER_IGNORE_INPUT",
                           "FAKE_CLAUDE_RECORD",      "FAKE_CLAUDE_STDOUT",
                           "FAKE_CLAUDE_STDERR",      "FAKE_CLAUDE_STDERR_FILL",
                           "FAKE_CLAUDE_CLOSE_INPUT", "FAKE_CLAUDE_HANG",
                           "FAKE_PW_RECORD_DEAF",     "FAKE_PIPER_HANG_ONCE",
                           "FAKE_PW_PLAY_HANG_ONCE",  "FAKE_WHISPER_HANG_ONCE",
                           "BRUMEAU_BACKEND_URL",     "BRUMEAU_DEV"})
    env_.push_back(std::make_unique<ScopedEnv>(knob, std::nullopt));
}

void VoiceFakes::install_claude(const std::string& answer) {
  fs::create_directories(home() / ".local/bin");
  // The claude fake goes under HOME rather than into bin(), so PATH does not find it. Calling this
  // twice throws, because create_symlink fails when the link already exists.
  fs::create_symlink(BRUMEAU_FAKES_DIR "/claude", home() / ".local/bin/claude");
  // The reply file holds one JSON line, for example
  // {"type":"result","is_error":false,"result":"oui"} for the answer "oui".
  nlohmann::json result = {{"type", "result"}, {"is_error", false}, {"result", answer}};
  write_file(root_.path() / "claude-stdout", result.dump() + "\n");
  // These entries come after the constructor's unset entries for the same names and set the
  // variables again.
  env_.push_back(std::make_unique<ScopedEnv>("FAKE_CLAUDE_RECORD", claude_record().string()));
  env_.push_back(
      std::make_unique<ScopedEnv>("FAKE_CLAUDE_STDOUT", (root_.path() / "claude-stdout").string()));
}

std::string VoiceFakes::claude_input() const { return read_file(claude_record() / "input"); }

std::vector<nlohmann::json> VoiceFakes::calls(const std::string& program) const {
  std::vector<nlohmann::json> out;
  // A missing log gives a failed stream and so an empty list for a program that never ran; a line
  // that is not JSON parses as discarded, without throwing, and is skipped.
  std::ifstream in(record() / (program + ".log"));
  std::string line;
  // A line still being written has no line end yet and is left for the next look.
  while (std::getline(in, line) && !in.eof()) {
    auto entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_discarded()) out.push_back(std::move(entry));
  }
  return out;
}

std::vector<nlohmann::json> VoiceFakes::wait_for_calls(const std::string& program, size_t count,
                                                       std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<nlohmann::json> seen;
  // The whole log is re-read every 10 ms. When the deadline passes first, the last list read is
  // still returned, so the caller has to check its size.
  while ((seen = calls(program)).size() < count && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return seen;
}

// Each byte gives two digits, high half first: 167 splits into 10 and 7 and becomes "a7".
std::string hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += DIGITS[c >> 4];
    out += DIGITS[c & 15];
  }
  return out;
}

size_t count_match_rules(PrivateBus& bus, const std::string& fragment) {
  // Asks the bus daemon's debug statistics interface for the match rules of every connection; with
  // no reply the count is 0.
  auto result = call_method(bus.connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.Debug.Stats", "GetAllMatchRules", nullptr);
  if (result.reply == nullptr) return 0;
  size_t count = 0;
  GVariantIter* owners = nullptr;
  // The reply maps each owner to its list of rules. g_variant_iter_loop frees the previous inner
  // iterator and borrowed strings on each step, so only the outer iterator is freed by hand.
  g_variant_get(result.reply, "(a{sas})", &owners);
  const gchar* owner = nullptr;
  GVariantIter* rules = nullptr;
  while (g_variant_iter_loop(owners, "{&sas}", &owner, &rules)) {
    const gchar* rule = nullptr;
    // Each rule that contains the fragment adds one, for every owner; a rule that contains it
    // twice still counts once.
    while (g_variant_iter_loop(rules, "&s", &rule))
      if (std::string(rule).find(fragment) != std::string::npos) ++count;
  }
  g_variant_iter_free(owners);
  return count;
}

bool wait_for_match_rules(PrivateBus& bus, const std::string& fragment, size_t count,
                          std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The wait is for an exact count, not a minimum, so it can also wait for rules to go away; the
  // deadline is checked only after a mismatch.
  while (count_match_rules(bus, fragment) != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace brumeau::test
