#pragma once
// The real program, or the stand-in beside it, as the end-to-end tests and the benches start it:
// an environment of the test's own display, bus, home and runtime folder, and a running child
// whose standard error is read as it comes.
#include <sys/types.h>

#include <csignal>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/process.h"

namespace brumeau::test {

// Where a started program lives.
struct ProgramPlace {
  std::string display;
  std::string bus;  // the session bus's address
  std::filesystem::path home;
  std::filesystem::path runtime;  // XDG_RUNTIME_DIR
};

// The caller's environment for a program started in `place`: nothing of the user's own session,
// no answer server or development mode of the caller's, the accessibility bridge off; `unset`
// is taken out as well and `extra` ("NAME=value") added last.
std::vector<std::string> program_environment(const ProgramPlace& place,
                                             std::initializer_list<std::string_view> unset = {},
                                             const std::vector<std::string>& extra = {});

// A started program whose standard error a thread of the object's reads to its end, so that a
// talkative program never stalls on a full pipe. Ended with SIGTERM when the object goes.
class RunningProgram {
 public:
  // Starts `argv` with the whole environment `env`; throws when it cannot start.
  RunningProgram(std::vector<std::string> argv, std::vector<std::string> env);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const { return child_.pid(); }
  // What it wrote to its standard error so far.
  std::string err() const;

  // Sends `signal`, reads its standard error to the end and reaps it: the raw wait status, or
  // the errno of a failed read or wait. Once only; the destructor does nothing after it.
  std::expected<int, int> end(int signal = SIGTERM);
  // The same, as its exit status; -1 when a signal ended it or it could not be waited for.
  int terminate(int signal = SIGTERM);

 private:
  Child child_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string err_;
  std::expected<void, int> read_ = {};
  bool ended_ = false;
};

}  // namespace brumeau::test
