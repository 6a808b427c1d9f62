/*
 * Builds a program's environment and runs it as a child whose standard error a reader thread
 * collects. end kills the child, joins the reader and reaps, in that order; terminate turns the
 * raw status into an exit code.
 */
#include "support/program.h"

#include <sys/wait.h>

#include <stdexcept>

namespace brumeau::test {

std::vector<std::string> program_environment(const ProgramPlace& place,
                                             std::initializer_list<std::string_view> unset,
                                             const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (auto& entry : environment_without({"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "HOME",
                                          "XDG_RUNTIME_DIR", "BRUMEAU_BACKEND_URL", "BRUMEAU_DEV",
                                          "WAYLAND_DISPLAY", "NO_AT_BRIDGE"})) {
    // The name is the text before the first '='; an entry without one is its own name.
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    bool taken = false;
    for (auto other : unset) taken = taken || name == other;
    if (!taken) env.push_back(std::move(entry));
  }
  env.push_back("DISPLAY=" + place.display);
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + place.bus);
  env.push_back("HOME=" + place.home.string());
  env.push_back("XDG_RUNTIME_DIR=" + place.runtime.string());
  env.push_back("NO_AT_BRIDGE=1");
  // Added with no check, so an extra entry whose name is already present appears twice.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

namespace {
Child spawn_with_stderr(std::vector<std::string> argv, std::vector<std::string> env) {
  SpawnOptions options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  options.pipe_stderr = true;
  auto child = Child::spawn(options);
  // argv must not be empty, since its first word names the program in the error.
  if (!child) throw std::runtime_error("cannot start " + options.argv.front());
  return std::move(*child);
}
}  // namespace

RunningProgram::RunningProgram(std::vector<std::string> argv, std::vector<std::string> env)
    : child_(spawn_with_stderr(std::move(argv), std::move(env))) {
  reader_ = std::thread([this] {
    // Runs until standard error closes, appending each chunk under the lock so that err() may read
    // meanwhile.
    auto read = child_.communicate("", nullptr, [this](std::string_view chunk) {
      std::lock_guard lock(mutex_);
      err_.append(chunk);
    });
    std::lock_guard lock(mutex_);
    read_ = read;
  });
}

RunningProgram::~RunningProgram() {
  if (!ended_) (void)end();
}

std::string RunningProgram::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

std::expected<int, int> RunningProgram::end(int signal) {
  // Set first, so the destructor does nothing after an explicit end.
  ended_ = true;
  child_.kill(signal);
  // The reader ends once the killed child's standard error closes; read_ is read only after this
  // join.
  if (reader_.joinable()) reader_.join();
  auto status = child_.wait();
  // A failed read takes precedence over the wait status.
  if (!read_) return std::unexpected(read_.error());
  return status;
}

int RunningProgram::terminate(int signal) {
  auto status = end(signal);
  // A child ended by a signal rather than by exiting gives -1.
  if (!status || !WIFEXITED(*status)) return -1;
  return WEXITSTATUS(*status);
}

}  // namespace brumeau::test
