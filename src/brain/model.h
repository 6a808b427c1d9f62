#pragma once
// Model access: one question about one screenshot, answered by the maker's answer server or by the
// locally installed `claude` program.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "brain/history.h"
#include "brain/http.h"
#include "util/files.h"

namespace brumeau::brain {

// Told the whole answer received so far each time it grows. Only the local program streams, so
// only `run_claude` calls it, on the thread that called `ask_model`, never after it returned.
struct ProgressCallback {
  using Function = void (*)(void* data, std::string_view answer_so_far);
  Function function = nullptr;  // none: progress is not wanted
  void* data = nullptr;

  void operator()(std::string_view answer_so_far) const {
    if (function != nullptr) function(data, answer_so_far);
  }
};

// The answer (possibly empty) or a ready-to-show error text.
using ModelResult = std::expected<std::string, std::string>;

// The answer server's reply to a question: a model may think for minutes, but not for ever.
inline constexpr HttpLimits ASK_HTTP_LIMITS{.total = std::chrono::minutes(5)};

// Reads and encodes the screenshot, copies the current conversation's recent exchanges, and asks
// the answer server when signed in with a server configured, the local program otherwise. Blocks
// until the answer is complete.
ModelResult ask_model(std::string_view question, const std::filesystem::path& screenshot,
                      std::int32_t width, std::int32_t height, ProgressCallback progress,
                      const HttpLimits& server_limits = ASK_HTTP_LIMITS);

// The largest reply body read from the answer server, and the most the local program may write
// on each of its output streams.
inline constexpr std::size_t MAX_REPLY_BYTES = 10 * 1024 * 1024;

// How long the local program may keep a question waiting, and how much it may say.
struct ClaudeLimits {
  // After its result line, or after its output ended, the program is ended if it is still there.
  std::chrono::milliseconds after_result{5'000};
  // A program that sends no whole output line for this long is ended and the question fails.
  std::chrono::milliseconds silence{120'000};
  // More than this on the standard output before the result line, or on the standard error, ends
  // the program and fails the question with "claude output larger than <max_output> bytes".
  std::size_t max_output = MAX_REPLY_BYTES;
};
inline constexpr std::string_view CLAUDE_STALLED_TEXT = "claude ne répond plus";

// Runs the local `claude` program on one input line and reads its stream-json output.
ModelResult run_claude(std::string_view question, std::string_view image_base64, std::int32_t width,
                       std::int32_t height, const std::vector<Exchange>& history,
                       ProgressCallback progress, const ClaudeLimits& limits = {});

// The largest screenshot file read; anything else at its path (a FIFO, a device) is unreadable.
inline constexpr std::size_t MAX_SCREENSHOT_BYTES = 256 * 1024 * 1024;

// How many exchanges of the current conversation go with a question.
inline constexpr std::size_t HISTORY_SENT = 8;

// Given to a signed-out user when a server is configured and BRUMEAU_DEV is not set.
inline constexpr std::string_view SIGNED_OUT_TEXT =
    "tu n'es pas connecté : connecte-toi depuis l'icône (Mon compte)";

// The whole regular file within a bound, or the errno of the failed open or read.
using brumeau::read_whole_file;

// The pieces of the two requests, for tests.
extern const std::string_view CLAUDE_SYSTEM_PROMPT;
// All exchanges when there are HISTORY_SENT or fewer, else the first and the last HISTORY_SENT - 1.
std::vector<Exchange> history_for_model(const std::vector<Exchange>& exchanges);
// The compact JSON body of the server's "/ask".
std::string ask_request_body(std::string_view question, std::string_view image_base64,
                             std::int32_t width, std::int32_t height,
                             const std::vector<Exchange>& history);
// The compact JSON line (with its line feed) written to the program's standard input.
std::string claude_input_line(std::string_view question, std::string_view image_base64,
                              std::int32_t width, std::int32_t height,
                              const std::vector<Exchange>& history);
// $HOME/.local/bin/claude when it exists, else "claude" to be looked up on PATH.
std::string claude_program();
// The program's working folder: TMPDIR when it names a folder the program can enter and write in,
// else "/tmp".
std::filesystem::path claude_folder();
std::vector<std::string> claude_arguments();

}  // namespace brumeau::brain
