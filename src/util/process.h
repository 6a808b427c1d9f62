#pragma once
// Child processes without a shell: posix_spawn, pipes, and one poll loop over them.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/fd.h"

namespace brumeau {

struct SpawnOptions {
  // argv[0] is looked up on PATH when it has no slash.
  std::vector<std::string> argv;
  // Working folder of the child; the caller's when empty.
  std::optional<std::filesystem::path> cwd;
  // The child's whole environment ("NAME=value"); the caller's when empty.
  std::optional<std::vector<std::string>> env;
  bool pipe_stdin = false;
  bool pipe_stdout = false;
  bool pipe_stderr = false;
  // Streams given the null device instead of the caller's (a piped stream stays piped).
  bool null_stdin = false;
  bool null_stdout = false;
  bool null_stderr = false;
  // How the child guard ends this child when the program goes: an interrupt (the recorder then
  // finishes its file) rather than a termination. Either way it is killed if it stays.
  bool interrupt_at_end = false;
};

// The caller's environment with the named variables taken out.
std::vector<std::string> environment_without(std::initializer_list<std::string_view> names);

// A wait's limit that never comes.
inline constexpr std::chrono::milliseconds UNTIL_END = std::chrono::milliseconds::max();

// Raised from any thread to make a child's exchange or timed wait give up (with ECANCELED).
class StopSignal {
 public:
  StopSignal();
  void raise() const;
  bool raised() const;
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// What a reader of the child's standard output wants next.
enum class Flow {
  more,      // go on reading
  progress,  // go on, and the output counts as alive again (see `silence_limit`)
  stop,      // stop reading: the exchange ends here, successfully
};

struct ChildIo {
  // Written to the child's standard input (when piped), which is then closed.
  std::string_view input;
  std::function<Flow(std::string_view)> on_stdout;
  std::function<void(std::string_view)> on_stderr;
  // Receives the errno of a failed write of the input (left untouched while writing goes well).
  int* input_error = nullptr;
  // The exchange fails with ETIMEDOUT when the standard output has shown no progress this long.
  std::optional<std::chrono::milliseconds> silence_limit;
  // The exchange fails with ETIMEDOUT at this moment.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const StopSignal* stop = nullptr;
};

// Owns a started child and its pipe ends. A child still running when its Child is destroyed is
// killed and reaped, so none is left behind as a zombie.
class Child {
 public:
  // Fails with the errno of the spawn (ENOENT when the program is not found).
  static std::expected<Child, int> spawn(const SpawnOptions& options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // Writes the input to the child's standard input and closes it, while reading its standard
  // output and error as they come, until both end or the reader says stop. A child that stops
  // reading its input does not stall the loop: the rest of the input is dropped when the pipe
  // breaks. Returns the errno of a failed read or poll, ETIMEDOUT or ECANCELED.
  std::expected<void, int> exchange(const ChildIo& io);

  // Shorthands of `exchange` that read to the end without limits.
  std::expected<void, int> communicate(std::string_view input,
                                       const std::function<void(std::string_view)>& on_stdout,
                                       const std::function<void(std::string_view)>& on_stderr);
  std::expected<void, int> communicate(std::string_view input,
                                       const std::function<void(std::string_view)>& on_stdout,
                                       const std::function<void(std::string_view)>& on_stderr,
                                       int& input_error);

  // Waits for the child to end; the raw wait status (use WIFEXITED and friends).
  std::expected<int, int> wait();
  // Waits at most `limit`: the raw wait status, or nothing while the child still runs. ECANCELED
  // when `stop` is raised first.
  std::expected<std::optional<int>, int> wait_for(std::chrono::milliseconds limit,
                                                  const StopSignal* stop = nullptr);
  // Waits at most `limit`, then kills the child and reaps it: the raw wait status either way.
  std::expected<int, int> wait_or_kill(std::chrono::milliseconds limit,
                                       const StopSignal* stop = nullptr);

  void kill(int signal);
  // Closes the pipes to the child: it then writes into nothing and reads an end of input.
  void close_pipes();

 private:
  Child() = default;
  std::expected<std::optional<int>, int> reap(bool block);

  pid_t pid_ = -1;
  // Refers to this very child until it is reaped, so signals and waits never reach another
  // process that reuses its id. Unset on kernels without process descriptors.
  UniqueFd pidfd_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  bool reaped_ = true;
};

struct ProcessOutput {
  int status = 0;  // raw wait status
  std::string out;
  std::string err;
};

// Spawns, communicates and waits in one call.
std::expected<ProcessOutput, int> run_process(const SpawnOptions& options,
                                              std::string_view input = {});

}  // namespace brumeau
