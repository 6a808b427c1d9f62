#include "assistant/voice.h"

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "answer.h"
#include "assistant/question.h"
#include "assistant/work_line.h"
#include "util/paths.h"
#include "util/syserr.h"
#include "util/utf8.h"
#include "util/whitespace.h"

namespace brumeau {

Recorder RECORDER;
VoiceLimits VOICE_LIMITS;

namespace {

struct Speech {
  // One utterance at a time: a second one would rewrite the speech file while the first plays it.
  std::mutex turn;
  // The stop of the newest utterance; the next one raises it.
  std::mutex newest_mutex;
  std::shared_ptr<StopSignal> newest;
};

// Never destroyed: a detached speech thread may still be speaking while the process ends.
Speech& speech() {
  static Speech* state = new Speech;
  return *state;
}

void show_error(webshell::Shell& shell, std::string message) {
  (void)emit_answer(shell, error_payload(message));
}

std::expected<Child, int> start_recorder(const std::filesystem::path& recording) {
  SpawnOptions options;
  options.argv = {"pw-record", "--rate",   "16000", "--channels",
                  "1",         "--format", "s16",   recording.string()};
  // When the program goes mid-recording, the recorder still gets its interrupt and finishes the
  // file.
  options.interrupt_at_end = true;
  return Child::spawn(options);
}

void stop_recorder(Child& recorder) {
  const auto limit = VOICE_LIMITS.recorder_stop;
  SpawnOptions options;
  options.argv = {"kill", "-INT", std::to_string(recorder.pid())};
  auto killer = Child::spawn(options);
  auto killed = killer ? killer->wait_for(limit) : std::unexpected(killer.error());
  if (!killed || !*killed) {
    // Without the kill program, or with one that hangs, the recorder would never hear its
    // interrupt; the recorder is our own child, still unreaped, so signalling it is safe.
    recorder.kill(SIGINT);
  }
  // A recorder that does not finish after its interrupt is killed: the file is used as it stands.
  (void)recorder.wait_or_kill(limit);
}

// What whisper-cli printed on its standard output, or the errno of a failed start, read or wait
// (ETIMEDOUT when it took longer than the limit).
std::expected<std::string, int> transcribe(const std::filesystem::path& recording) {
  std::error_code size_error;
  const auto recorded = std::filesystem::file_size(recording, size_error);
  const auto limit = transcription_limit(size_error ? 0 : recorded, VOICE_LIMITS);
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
  ChildIo io;
  io.on_stdout = [&](std::string_view s) {
    out.append(s);
    return Flow::more;
  };
  // Its progress on standard error is read and dropped, so that it can never fill the pipe.
  io.on_stderr = [](std::string_view) {};
  io.deadline = std::chrono::steady_clock::now() + limit;
  if (auto read = child->exchange(io); !read) return std::unexpected(read.error());
  auto status = child->wait_for(std::chrono::ceil<std::chrono::milliseconds>(
      *io.deadline - std::chrono::steady_clock::now()));
  if (!status) return std::unexpected(status.error());
  if (!*status) return std::unexpected(ETIMEDOUT);
  return out;
}

// Synthesis and playback, after the utterance before has gone; each step gives up, ending its
// program, once a newer utterance raises `stop`.
void speak_in_turn(std::string_view text, const std::filesystem::path& data,
                   const StopSignal& stop) {
  std::lock_guard turn(speech().turn);
  if (stop.raised()) return;
  const auto speech = runtime_file(SPEECH_FILE);
  SpawnOptions options;
  options.argv = {(data / PIPER_PROGRAM).string(), "--model", (data / PIPER_VOICE).string(),
                  "--output_file", speech.string()};
  options.pipe_stdin = true;
  options.null_stdout = options.null_stderr = true;
  auto child = Child::spawn(options);
  if (!child) return;
  int input_error = 0;
  ChildIo io;
  io.input = text;
  io.input_error = &input_error;
  io.stop = &stop;
  auto written = child->exchange(io);
  // A piper that did not take the whole text is not waited for (its Child ends it).
  if (!written || input_error != 0) return;
  auto status = child->wait_or_kill(UNTIL_END, &stop);
  if (!status || stop.raised() || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return;

  SpawnOptions play;
  play.argv = {"pw-play", speech.string()};
  if (auto player = Child::spawn(play)) (void)player->wait_or_kill(UNTIL_END, &stop);
}

// The transcriptions, one at a time in the order the recordings stopped, off the talk link, so
// that every press of the toggle is heard at once. Never destroyed, as the question line.
WorkLine& transcriptions() {
  static WorkLine* line = new WorkLine("transcription", WAITING_TRANSCRIPTIONS);
  return *line;
}

// Each transcription reads a copy of the recording of its own: the next recording may rewrite the
// recording file before whisper-cli has read it. The copy goes once read, and with the piece of
// work that holds it when that piece is given up unread (a full line, a link that ended).
class SetAsideRecording {
 public:
  explicit SetAsideRecording(const std::filesystem::path& recording) : path_(recording) {
    static std::atomic<std::uint64_t> count{0};
    auto copy = recording;
    copy.replace_extension(std::to_string(::getpid()) + "-" + std::to_string(++count) + ".wav");
    std::error_code error;
    // Without a copy it is read where it stands, as it stands.
    if (std::filesystem::copy_file(recording, copy,
                                   std::filesystem::copy_options::overwrite_existing, error)) {
      path_ = copy;
      owned_ = true;
    }
  }
  ~SetAsideRecording() { remove(); }
  SetAsideRecording(const SetAsideRecording&) = delete;
  SetAsideRecording& operator=(const SetAsideRecording&) = delete;

  const std::filesystem::path& path() const { return path_; }
  void remove() {
    if (!owned_) return;
    owned_ = false;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }

 private:
  std::filesystem::path path_;
  bool owned_ = false;
};

// Transcribes the recording and, when something was heard, asks it on the question line. A
// recording that yields no question (nothing heard, no transcriber, one that stalls) shows why,
// as an error that leaves the bubble's answer and any consent row where they are.
void transcribe_and_ask(webshell::Shell& shell, const std::shared_ptr<const ShellProxy>& link,
                        SetAsideRecording& heard) {
  auto output = transcribe(heard.path());
  heard.remove();
  if (!output && output.error() == ETIMEDOUT) {
    show_error(shell, std::string(WHISPER_STALLED_TEXT));
    return;
  }
  if (!output) {
    show_error(shell, std::string(NO_WHISPER_TEXT) + system_error_text(output.error()));
    return;
  }
  const std::string decoded = lossy_utf8(*output);
  std::string text(trim_white_space(decoded));
  if (text.empty()) {
    show_error(shell, std::string(NOTHING_HEARD_TEXT));
    return;
  }
  // The spoken question is heard now: one waiting for consent gives way to it.
  const std::uint64_t number = hear_question();
  auto answer = [&shell, link, text = std::move(text), number] {
    handle_question(shell, *link, text, true, number);
  };
  if (!question_line().push(link.get(), answer, "spoken question")) answer();
}

void handle_talk(webshell::Shell& shell, const std::shared_ptr<const ShellProxy>& link) {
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

  auto heard = std::make_shared<SetAsideRecording>(recording);
  auto job = [&shell, link, heard] { transcribe_and_ask(shell, link, *heard); };
  if (!transcriptions().push(link.get(), job, "recording")) job();
}

}  // namespace

std::chrono::milliseconds recording_length(std::uintmax_t bytes) {
  constexpr std::uintmax_t BYTES_PER_SECOND = 16'000 * 2;
  return std::chrono::milliseconds(bytes * 1000 / BYTES_PER_SECOND);
}

std::chrono::milliseconds transcription_limit(std::uintmax_t bytes, const VoiceLimits& limits) {
  return std::max(limits.transcription_floor, recording_length(bytes) * limits.slowness);
}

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
  auto link = std::make_shared<const ShellProxy>(std::move(proxy));
  // The signal's arguments, if any, mean nothing: each Talk is a press of the toggle.
  auto result =
      for_each_signal(*link, "Talk", nullptr, [&](GVariant*) { handle_talk(shell, link); });
  // What has not begun goes with the link it came by; what is under way is finished first, and a
  // transcription may still hand the question line a question.
  transcriptions().leave(link.get());
  question_line().leave(link.get());
  return result;
}

void speak(std::string text) {
  const auto data = data_dir();
  const auto piper = data / PIPER_PROGRAM;
  struct stat info;
  if (::stat(piper.c_str(), &info) != 0) return;

  Speech& state = speech();
  auto stop = std::make_shared<StopSignal>();
  {
    std::lock_guard newest(state.newest_mutex);
    if (state.newest) state.newest->raise();
    state.newest = stop;
  }
  speak_in_turn(text, data, *stop);
  std::lock_guard newest(state.newest_mutex);
  if (state.newest == stop) state.newest.reset();
}

}  // namespace brumeau
