#pragma once
// Voice: push-to-talk recording, transcription into a question, and spoken answers. Recording,
// stopping, transcription, synthesis and playback are outside programs run as child processes.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell_bridge/link.h"
#include "util/process.h"

namespace brumeau {

// The recorder started by the last Talk that began a recording; empty while idle. Process-wide,
// so a recording started before a reconnection is stopped by the next Talk on the new link.
struct Recorder {
  std::mutex mutex;
  std::optional<Child> child;
};
extern Recorder RECORDER;

// The two sound files, in the runtime folder; each use rewrites its file and none is deleted.
inline constexpr std::string_view RECORDING_FILE = "brumeau-voice.wav";
inline constexpr std::string_view SPEECH_FILE = "brumeau-speech.wav";

// The programs and models in the data folder.
inline constexpr std::string_view WHISPER_PROGRAM = "whisper-cli";
inline constexpr std::string_view WHISPER_MODEL = "ggml-base-q5_1.bin";
inline constexpr std::string_view PIPER_PROGRAM = "piper/piper";
inline constexpr std::string_view PIPER_VOICE = "fr_FR-siwis-medium.onnx";

inline constexpr std::string_view NO_MICROPHONE_TEXT = "micro indisponible : ";
inline constexpr std::string_view NO_WHISPER_TEXT =
    "whisper introuvable, lance scripts/setup-voice.sh : ";
inline constexpr std::string_view NOTHING_HEARD_TEXT = "je n'ai rien entendu";
inline constexpr std::string_view WHISPER_STALLED_TEXT = "whisper ne répond plus";

// How long the voice's programs may take before they are ended. Process-wide; tests shorten them
// before any listener runs.
struct VoiceLimits {
  // For the kill program, and then for the recorder to finish its file after the interrupt.
  std::chrono::milliseconds recorder_stop{5'000};
  // A transcription may always take this long, and a long recording gets more: `slowness` times
  // the recording's own length.
  std::chrono::milliseconds transcription_floor{120'000};
  int slowness = 4;
};
extern VoiceLimits VOICE_LIMITS;

// The recording's length, from its size: 16 kHz, one channel, 16-bit samples.
std::chrono::milliseconds recording_length(std::uintmax_t bytes);
// How long the transcription of a recording of `bytes` may take.
std::chrono::milliseconds transcription_limit(std::uintmax_t bytes, const VoiceLimits& limits);

// The transcription's thread count for `processors` usable processors (nullopt when unknown):
// one fewer than the processors, between 1 and 8; 4 when the number is unknown.
std::string whisper_thread_count(std::optional<long> processors);
// The number of processors this process may run on, when the system tells.
std::optional<long> usable_processors();

// How many stopped recordings may wait for their transcription behind the one being transcribed.
inline constexpr std::size_t WAITING_TRANSCRIPTIONS = 4;

// Each Talk starts a recording, or stops the running one and hands it to the transcription line,
// which asks its transcript as a spoken question on the question line: a Talk is never kept
// waiting by a transcription or a question. Success when the signal stream ends.
dbus::Result<void> listen_talk(webshell::Shell& shell, ShellProxy proxy);

// Synthesises `text` and plays it; reports nothing. Runs on the caller's thread. A newer utterance
// ends this one's synthesis or playback before it starts: the newest answer is the one heard, and
// a synthesiser or player that hangs never holds later answers up.
void speak(std::string text);

}  // namespace brumeau
