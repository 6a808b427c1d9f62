#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace brumeau {
namespace {

struct Pipe {
  int read = -1;
  int write = -1;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{fds[0], fds[1]};
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> environment_without(std::initializer_list<std::string_view> names) {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    auto eq = item.find('=');
    std::string_view name = item.substr(0, eq);
    bool drop = false;
    for (auto n : names) drop = drop || n == name;
    if (!drop) out.emplace_back(item);
  }
  return out;
}

std::expected<Child, int> Child::spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return std::unexpected(EINVAL);
  Pipe in, out, err;
  auto cleanup = [&] {
    for (int* fd : {&in.read, &in.write, &out.read, &out.write, &err.read, &err.write})
      close_fd(*fd);
  };
  if (options.pipe_stdin) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    in = *p;
  }
  if (options.pipe_stdout) {
    auto p = make_pipe();
    if (!p) {
      cleanup();
      return std::unexpected(p.error());
    }
    out = *p;
  }
  if (options.pipe_stderr) {
    auto p = make_pipe();
    if (!p) {
      cleanup();
      return std::unexpected(p.error());
    }
    err = *p;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in.read >= 0) posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
  if (out.write >= 0) posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  if (err.write >= 0) posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  if (in.read < 0 && options.null_stdin)
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out.write < 0 && options.null_stdout)
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (err.write < 0 && options.null_stderr)
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string cwd;
  if (options.cwd) {
    cwd = options.cwd->string();
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  }

  // The child starts with default signal dispositions and nothing blocked, whatever this program
  // does with them: a recorder must still stop on its SIGINT.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGINT, SIGHUP, SIGTERM, SIGPIPE}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv = options.argv;
  auto argv_ptrs = pointers(argv);
  std::vector<std::string> env;
  std::vector<char*> env_ptrs;
  char** envp = environ;
  if (options.env) {
    env = *options.env;
    env_ptrs = pointers(env);
    envp = env_ptrs.data();
  }

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv_ptrs[0], &actions, &attr, argv_ptrs.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);
  if (rc != 0) {
    cleanup();
    return std::unexpected(rc);
  }
  Child child;
  child.pid_ = pid;
  child.reaped_ = false;
  child.stdin_ = in.write;
  child.stdout_ = out.read;
  child.stderr_ = err.read;
  return child;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    this->~Child();
    pid_ = std::exchange(other.pid_, -1);
    stdin_ = std::exchange(other.stdin_, -1);
    stdout_ = std::exchange(other.stdout_, -1);
    stderr_ = std::exchange(other.stderr_, -1);
    reaped_ = std::exchange(other.reaped_, true);
  }
  return *this;
}

Child::~Child() {
  close_pipes();
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  reaped_ = true;
}

void Child::close_pipes() {
  close_fd(stdin_);
  close_fd(stdout_);
  close_fd(stderr_);
}

void Child::kill(int signal) {
  if (!reaped_ && pid_ > 0) ::kill(pid_, signal);
}

std::expected<void, int> Child::communicate(
    std::string_view input, const std::function<void(std::string_view)>& on_stdout,
    const std::function<void(std::string_view)>& on_stderr) {
  int ignored = 0;
  return communicate(input, on_stdout, on_stderr, ignored);
}

std::expected<void, int> Child::communicate(std::string_view input,
                                            const std::function<void(std::string_view)>& on_stdout,
                                            const std::function<void(std::string_view)>& on_stderr,
                                            int& input_error) {
  if (stdin_ >= 0 && input.empty()) close_fd(stdin_);
  if (stdin_ >= 0) fcntl(stdin_, F_SETFL, fcntl(stdin_, F_GETFL) | O_NONBLOCK);
  size_t written = 0;
  char buffer[65536];
  while (stdin_ >= 0 || stdout_ >= 0 || stderr_ >= 0) {
    pollfd fds[3];
    int n = 0;
    int in_slot = -1, out_slot = -1, err_slot = -1;
    if (stdin_ >= 0) {
      in_slot = n;
      fds[n++] = {stdin_, POLLOUT, 0};
    }
    if (stdout_ >= 0) {
      out_slot = n;
      fds[n++] = {stdout_, POLLIN, 0};
    }
    if (stderr_ >= 0) {
      err_slot = n;
      fds[n++] = {stderr_, POLLIN, 0};
    }
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      ssize_t w = ::write(stdin_, input.data() + written, input.size() - written);
      if (w > 0) {
        written += static_cast<size_t>(w);
        if (written == input.size()) close_fd(stdin_);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        input_error = errno;
        close_fd(stdin_);  // EPIPE: the child does not want the rest
      }
    }
    auto drain =
        [&](int slot, int& fd,
            const std::function<void(std::string_view)>& sink) -> std::expected<void, int> {
      if (slot < 0 || fds[slot].revents == 0) return {};
      ssize_t r = ::read(fd, buffer, sizeof buffer);
      if (r > 0) {
        if (sink) sink(std::string_view(buffer, static_cast<size_t>(r)));
      } else if (r == 0) {
        close_fd(fd);
      } else if (errno != EINTR && errno != EAGAIN) {
        int e = errno;
        close_fd(fd);
        return std::unexpected(e);
      }
      return {};
    };
    if (auto r = drain(out_slot, stdout_, on_stdout); !r) return r;
    if (auto r = drain(err_slot, stderr_, on_stderr); !r) return r;
  }
  return {};
}

std::expected<int, int> Child::wait() {
  if (reaped_) return std::unexpected(ECHILD);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  reaped_ = true;
  return status;
}

std::expected<ProcessOutput, int> run_process(const SpawnOptions& options, std::string_view input) {
  auto child = Child::spawn(options);
  if (!child) return std::unexpected(child.error());
  ProcessOutput result;
  auto io = child->communicate(
      input, [&](std::string_view s) { result.out.append(s); },
      [&](std::string_view s) { result.err.append(s); });
  if (!io) return std::unexpected(io.error());
  auto status = child->wait();
  if (!status) return std::unexpected(status.error());
  result.status = *status;
  return result;
}

}  // namespace brumeau
