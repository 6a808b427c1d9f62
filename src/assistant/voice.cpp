#include "assistant/voice.h"

#include <glib.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <utility>

#include "answer.h"
#include "assistant/question.h"
#include "util/paths.h"
#include "util/syserr.h"
#include "util/whitespace.h"

namespace brumeau {

Recorder RECORDER;

namespace {

// One utterance at a time: a second one would rewrite the speech file while the first plays it.
std::mutex SPEECH_TURN;

std::string lossy_utf8(std::string_view bytes) {
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

void show_error(webshell::Shell& shell, std::string message) {
  (void)emit_answer(shell, error_payload(message));
}

std::expected<Child, int> start_recorder(const std::filesystem::path& recording) {
  SpawnOptions options;
  options.argv = {"pw-record", "--rate",   "16000", "--channels",
                  "1",         "--format", "s16",   recording.string()};
  return Child::spawn(options);
}

void stop_recorder(Child& recorder) {
  SpawnOptions options;
  options.argv = {"kill", "-INT", std::to_string(recorder.pid())};
  if (auto killer = Child::spawn(options)) {
    (void)killer->wait();
  } else {
    // Without the kill program the recorder would never hear its interrupt and the wait below
    // would never end; the recorder is our own child, still unreaped, so its id is safe to use.
    recorder.kill(SIGINT);
  }
  (void)recorder.wait();
}

// What whisper-cli printed on its standard output, or the errno of a failed start, read or wait.
std::expected<std::string, int> transcribe(const std::filesystem::path& recording) {
  const auto data = data_dir();
  SpawnOptions options;
  options.argv = {(data / WHISPER_PROGRAM).string(),
                  "-m",
                  (data / WHISPER_MODEL).string(),
                  "-f",
                  recording.string(),
                  "-l",
                  "fr",
                  "-nt",
                  "-np",
                  "-ac",
                  "768",
                  "-t",
                  whisper_thread_count(usable_processors())};
  options.null_stdin = true;
  options.pipe_stdout = options.pipe_stderr = true;
  auto child = Child::spawn(options);
  if (!child) return std::unexpected(child.error());
  std::string out;
  // Its progress on standard error is read and dropped, so that it can never fill the pipe.
  auto io = child->communicate({}, [&](std::string_view s) { out.append(s); }, {});
  if (!io) return std::unexpected(io.error());
  auto status = child->wait();
  if (!status) return std::unexpected(status.error());
  return out;
}

void handle_talk(webshell::Shell& shell, const ShellProxy& proxy) {
  std::unique_lock lock(RECORDER.mutex);
  const auto recording = runtime_file(RECORDING_FILE);
  std::optional<Child> recorder = std::exchange(RECORDER.child, std::nullopt);

  if (!recorder) {
    auto started = start_recorder(recording);
    if (!started) {
      lock.unlock();
      show_error(shell, std::string(NO_MICROPHONE_TEXT) + system_error_text(started.error()));
      return;
    }
    RECORDER.child = std::move(*started);
    lock.unlock();
    (void)shell.emit("listening", nullptr);
    return;
  }

  stop_recorder(*recorder);
  recorder.reset();
  lock.unlock();
  (void)shell.emit("thinking", nullptr);

  auto output = transcribe(recording);
  if (!output) {
    show_error(shell, std::string(NO_WHISPER_TEXT) + system_error_text(output.error()));
    return;
  }
  const std::string decoded = lossy_utf8(*output);
  const std::string_view text = trim_white_space(decoded);
  if (text.empty()) {
    show_error(shell, std::string(NOTHING_HEARD_TEXT));
    return;
  }
  handle_question(shell, proxy, text, true);
}

}  // namespace

std::string whisper_thread_count(std::optional<long> processors) {
  if (!processors) return "4";
  return std::to_string(std::clamp(*processors - 1, 1L, 8L));
}

std::optional<long> usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  const int count = CPU_COUNT(&set);
  if (count <= 0) return std::nullopt;
  return count;
}

dbus::Result<void> listen_talk(webshell::Shell& shell, ShellProxy proxy) {
  // The signal's arguments, if any, mean nothing: each Talk is a press of the toggle.
  return for_each_signal(proxy, "Talk", nullptr, [&](GVariant*) { handle_talk(shell, proxy); });
}

void speak(std::string text) {
  const auto data = data_dir();
  const auto piper = data / PIPER_PROGRAM;
  struct stat info;
  if (::stat(piper.c_str(), &info) != 0) return;

  std::lock_guard turn(SPEECH_TURN);
  const auto speech = runtime_file(SPEECH_FILE);
  SpawnOptions options;
  options.argv = {piper.string(), "--model", (data / PIPER_VOICE).string(), "--output_file",
                  speech.string()};
  options.pipe_stdin = true;
  options.null_stdout = options.null_stderr = true;
  auto child = Child::spawn(options);
  if (!child) return;
  int input_error = 0;
  auto io = child->communicate(text, {}, {}, input_error);
  // A piper that did not take the whole text is not waited for (its Child ends it).
  if (!io || input_error != 0) return;
  auto status = child->wait();
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return;

  SpawnOptions play;
  play.argv = {"pw-play", speech.string()};
  if (auto player = Child::spawn(play)) (void)player->wait();
}

}  // namespace brumeau
