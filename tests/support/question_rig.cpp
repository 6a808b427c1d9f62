/*
 * Sets up a scratch home whose .local/bin/claude is the scripted fake, writes the JSON plan of
 * answers it reads, and reads back the files it records for each run. It also polls the bus
 * statistics for a subscriber and builds the Screenshot method body for the fake shell. The
 * ScriptedClaudeHome constructor places the binary, makes the record folder and writes a default
 * plan, so it must run before the fake is started.
 */
#include "support/question_rig.h"

#include <nlohmann/json.hpp>

#include <thread>

namespace brumeau::test {

std::string tiny_png() {
  static const unsigned char bytes[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
      0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
      0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
      0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x56, 0xc7,
      0x2f, 0x0d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // The explicit length keeps the zero bytes inside the table; a constructor from a plain char
  // pointer would stop at the first one.
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

ScriptedClaudeHome::ScriptedClaudeHome() {
  auto bin = home_.path() / ".local/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(BRUMEAU_FAKES_DIR "/claude-scripted", bin / "claude");
  std::filesystem::create_directories(record());
  // A one-answer plan holding an empty string, so the fake has a plan to read even when a test
  // never calls set_answers.
  set_answers({""});
}

void ScriptedClaudeHome::set_answers(const std::vector<std::string>& answers) {
  write_file(plan(), nlohmann::json{{"answers", answers}}.dump());
}

std::string ScriptedClaudeHome::question(int run) const {
  return read_file(record() / ("question-" + std::to_string(run)));
}

std::string ScriptedClaudeHome::image(int run) const {
  return read_file(record() / ("image-" + std::to_string(run)));
}

int ScriptedClaudeHome::runs() const {
  int n = 0;
  while (std::filesystem::exists(record() / ("input-" + std::to_string(n + 1)))) ++n;
  return n;
}

bool wait_for_match_rule(PrivateBus& bus, const std::string& fragment,
                         std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto result = call_method(bus.connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus.Debug.Stats", "GetAllMatchRules", nullptr);
    // A failed call leaves reply null and is retried until the deadline, the same as a reply
    // without the fragment.
    if (result.reply != nullptr) {
      gchar* text = g_variant_print(result.reply, FALSE);
      bool found = std::string(text).find(fragment) != std::string::npos;
      g_free(text);
      if (found) return true;
    }
    // The deadline is checked only after a try, so a zero limit still makes one call.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string screenshot_method_code(const std::filesystem::path& path) {
  // dump() turns the path into a double-quoted, escaped JSON string literal, so quotes or
  // backslashes in the path stay inside one literal in the method code.
  return "ret = (" + nlohmann::json(path.string()).dump() + ", -1920, -200, 1920, 1080, 1280, 720)";
}

}  // namespace brumeau::test
