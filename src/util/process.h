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
};

// The caller's environment with the named variables taken out.
std::vector<std::string> environment_without(std::initializer_list<std::string_view> names);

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

  // Writes `input` to the child's standard input (when piped) and closes it, while reading its
  // standard output and error as they come, until both end. Each chunk goes to its callback
  // (either may be empty). A child that stops reading its input does not stall the loop: the
  // rest of the input is dropped when the pipe breaks. Returns the errno of a failed read or poll.
  std::expected<void, int> communicate(std::string_view input,
                                       const std::function<void(std::string_view)>& on_stdout,
                                       const std::function<void(std::string_view)>& on_stderr);
  // The same, for callers that must know when the child did not take all of its input: the errno
  // of the failed write goes to `input_error` (left untouched while writing goes well), which the
  // callbacks may already read. The output is still read to its end.
  std::expected<void, int> communicate(std::string_view input,
                                       const std::function<void(std::string_view)>& on_stdout,
                                       const std::function<void(std::string_view)>& on_stderr,
                                       int& input_error);

  // Waits for the child to end; the raw wait status (use WIFEXITED and friends).
  std::expected<int, int> wait();

  void kill(int signal);

 private:
  Child() = default;
  void close_pipes();

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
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
