/*
 * Starts children with posix_spawn and drives them through pipes and one poll loop. spawn makes
 * the pipes, spawns, takes a process descriptor and hands it to the child guard, keeping only the
 * parent's pipe ends. exchange then feeds standard input and reads both outputs until they end, a
 * limit passes or a StopSignal fires. reap, wait, wait_for and wait_or_kill collect the status and
 * let go of the descriptor, and the destructor kills and reaps whatever still runs.
 */
#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "util/child_guard.h"

extern char** environ;

namespace brumeau {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The pointers hold only while `strings` is neither changed nor destroyed. The trailing null ends
// the list as exec requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Milliseconds from now until `moment`, for poll: never negative, and rounded up so that a wait
// does not wake just before its moment and spin.
int millis_until(Clock::time_point moment) {
  // For example, 1.2 ms left rounds to 2, a moment already past gives 0, and a far one is capped
  // to fit poll's int.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(moment - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

}  // namespace

// A nonblocking counter: raise adds one and nothing in this file reads it back, so once raised the
// descriptor stays readable for every later poll.
StopSignal::StopSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StopSignal::raise() const {
  std::uint64_t one = 1;
  (void)!::write(fd_.get(), &one, sizeof one);
}

bool StopSignal::raised() const {
  pollfd p{fd_.get(), POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

std::vector<std::string> environment_without(std::initializer_list<std::string_view> names) {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    // An entry without '=' gets npos here, so its whole text is compared as the name.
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
  for (auto [wanted, pipe] :
       {std::pair{options.pipe_stdin, &in}, std::pair{options.pipe_stdout, &out},
        std::pair{options.pipe_stderr, &err}}) {
    if (!wanted) continue;
    auto made = make_pipe();
    if (!made) return std::unexpected(made.error());
    *pipe = std::move(*made);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 in the child gives a copy without close-on-exec on the standard number, while the
  // originals close at exec, so the child keeps only its three streams.
  if (in.read) posix_spawn_file_actions_adddup2(&actions, in.read.get(), STDIN_FILENO);
  if (out.write) posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
  if (err.write) posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);
  if (!in.read && options.null_stdin)
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!out.write && options.null_stdout)
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (!err.write && options.null_stderr)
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
  // posix_spawnp returns the error number itself rather than setting errno, so rc is passed on as
  // it is.
  int rc = posix_spawnp(&pid, argv_ptrs[0], &actions, &attr, argv_ptrs.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  Child child;
  child.pid_ = pid;
  child.reaped_ = false;
  // The child is not reaped yet, so the id still names it: the descriptor is safe to take.
  child.pidfd_.reset(open_pidfd(pid));
  guard_child(child.pidfd_.get(), options.interrupt_at_end);
  // Only the parent's ends are kept; in.read, out.write and err.write close as spawn returns. The
  // outputs therefore reach end of file once the child and its heirs have closed them, since the
  // parent holds no writer of its own.
  child.stdin_ = std::move(in.write);
  child.stdout_ = std::move(out.read);
  child.stderr_ = std::move(err.read);
  return child;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child this object held is killed and reaped first. The source is left with no id and
    // marked reaped, so its destructor does nothing.
    this->~Child();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    reaped_ = std::exchange(other.reaped_, true);
  }
  return *this;
}

Child::~Child() {
  // Pipes close first. A child still running is then killed, so the blocking reap that follows
  // cannot hang.
  close_pipes();
  if (!reaped_ && pid_ > 0) {
    kill(SIGKILL);
    (void)reap(true);
  }
  reaped_ = true;
  pidfd_.reset();
}

void Child::close_pipes() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
}

void Child::kill(int signal) {
  if (reaped_ || pid_ <= 0) return;
  // Through the descriptor the signal reaches this very child even if its id was reused; the bare
  // id is used only without one.
  if (pidfd_) {
    (void)syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0);
  } else {
    ::kill(pid_, signal);
  }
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
  ChildIo io;
  io.input = input;
  if (on_stdout) {
    // Every chunk counts as progress, which matters only with a silence limit, and communicate
    // sets none.
    io.on_stdout = [&](std::string_view chunk) {
      on_stdout(chunk);
      return Flow::progress;
    };
  }
  io.on_stderr = on_stderr;
  io.input_error = &input_error;
  return exchange(io);
}

std::expected<void, int> Child::exchange(const ChildIo& io) {
  std::string_view input = io.input;
  // Empty input closes standard input at once, so the child reads end of input instead of waiting.
  if (stdin_ && input.empty()) stdin_.reset();
  // Nonblocking, so a write larger than the pipe's free room writes what fits and the loop goes on
  // reading instead of stalling.
  if (stdin_) fcntl(stdin_.get(), F_SETFL, fcntl(stdin_.get(), F_GETFL) | O_NONBLOCK);
  std::optional<Clock::time_point> silent_until;
  if (io.silence_limit) silent_until = Clock::now() + *io.silence_limit;
  char buffer[65536];
  // Runs while any pipe is open; the stop descriptor alone never keeps it going.
  while (stdin_ || stdout_ || stderr_) {
    pollfd fds[4];
    int n = 0;
    int in_slot = -1, out_slot = -1, err_slot = -1, stop_slot = -1;
    if (stdin_) {
      in_slot = n;
      fds[n++] = {stdin_.get(), POLLOUT, 0};
    }
    if (stdout_) {
      out_slot = n;
      fds[n++] = {stdout_.get(), POLLIN, 0};
    }
    if (stderr_) {
      err_slot = n;
      fds[n++] = {stderr_.get(), POLLIN, 0};
    }
    if (io.stop) {
      stop_slot = n;
      fds[n++] = {io.stop->fd(), POLLIN, 0};
    }
    // Checked on every turn, not only when poll runs out: a child that trickles bytes that count
    // for nothing (progress on standard error, output without a whole line) would otherwise
    // keep poll from ever running out.
    const auto now = Clock::now();
    if ((io.deadline && now >= *io.deadline) || (silent_until && now >= *silent_until))
      return std::unexpected(ETIMEDOUT);
    // Poll waits until the nearer moment, or without limit when neither is set. A deadline 300 ms
    // away and a silence limit 120 ms away give 120.
    int timeout = -1;
    for (const auto& moment : {io.deadline, silent_until}) {
      if (!moment) continue;
      int left = millis_until(*moment);
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    int ready = poll(fds, static_cast<nfds_t>(n), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // Stop is checked before any data, so a raised signal wins even when output is ready on the
    // same turn.
    if (stop_slot >= 0 && fds[stop_slot].revents != 0) return std::unexpected(ECANCELED);
    if (ready == 0) continue;  // the limits are looked at on the next turn
    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      // A partial write drops what went and leaves the rest for a later turn. EAGAIN and EINTR
      // just wait for the next POLLOUT.
      ssize_t w = ::write(stdin_.get(), input.data(), input.size());
      if (w > 0) {
        input.remove_prefix(static_cast<size_t>(w));
        if (input.empty()) stdin_.reset();
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        if (io.input_error) *io.input_error = errno;
        stdin_.reset();  // EPIPE: the child does not want the rest
      }
    }
    // One read from a ready stream: its bytes, or the end of the stream (an empty view).
    auto read_from = [&](int slot,
                         UniqueFd& fd) -> std::expected<std::optional<std::string_view>, int> {
      // Returns nothing for a stream not ready, for end of stream (after closing it) and for EINTR
      // or EAGAIN. Only another error fails the exchange.
      if (slot < 0 || fds[slot].revents == 0) return std::nullopt;
      ssize_t r = ::read(fd.get(), buffer, sizeof buffer);
      if (r > 0) return std::string_view(buffer, static_cast<size_t>(r));
      if (r == 0) {
        fd.reset();
        return std::nullopt;
      }
      if (errno == EINTR || errno == EAGAIN) return std::nullopt;
      int e = errno;
      fd.reset();
      return std::unexpected(e);
    };
    auto out = read_from(out_slot, stdout_);
    if (!out) return std::unexpected(out.error());
    if (*out && io.on_stdout) {
      Flow flow = io.on_stdout(**out);
      // Flow::stop ends with success while the pipes stay open, for the caller or the destructor
      // to close.
      if (flow == Flow::stop) return {};
      // Only progress renews the silence window; Flow::more reads on without doing so.
      if (flow == Flow::progress && io.silence_limit)
        silent_until = Clock::now() + *io.silence_limit;
    }
    auto err = read_from(err_slot, stderr_);
    if (!err) return std::unexpected(err.error());
    if (*err && io.on_stderr) io.on_stderr(**err);
  }
  return {};
}

std::expected<std::optional<int>, int> Child::reap(bool block) {
  if (reaped_) return std::unexpected(ECHILD);
  int status = 0;
  while (true) {
    pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == pid_) break;
    if (r == 0) return std::nullopt;
    if (errno != EINTR) return std::unexpected(errno);
  }
  reaped_ = true;
  pidfd_.reset();
  return status;
}

std::expected<int, int> Child::wait() {
  auto status = reap(true);
  if (!status) return std::unexpected(status.error());
  // A blocking reap gives a status or an error, never nothing, so the inner optional is set here.
  return **status;
}

std::expected<std::optional<int>, int> Child::wait_for(std::chrono::milliseconds limit,
                                                       const StopSignal* stop) {
  if (reaped_) return std::unexpected(ECHILD);
  // UNTIL_END maps to the clock's largest moment rather than being added to now, which would
  // overflow.
  const auto deadline = limit == UNTIL_END ? Clock::time_point::max() : Clock::now() + limit;
  while (true) {
    auto status = reap(false);
    // The child is looked at before any wait, so one that has already ended is reported even with
    // a zero limit.
    if (!status || *status) return status;
    int left = millis_until(deadline);
    if (left == 0) return std::nullopt;
    pollfd fds[2];
    nfds_t n = 0;
    if (stop) fds[n++] = {stop->fd(), POLLIN, 0};
    // Without a process descriptor the child's end cannot be waited on with poll: look again
    // every few milliseconds.
    if (pidfd_) fds[n++] = {pidfd_.get(), POLLIN, 0};
    // The process descriptor turns readable when the child ends, so poll wakes for that, the stop
    // signal or the limit. Without it each turn waits at most 10 ms.
    int ready = poll(fds, n, pidfd_ ? left : std::min(left, 10));
    if (ready < 0 && errno != EINTR) return std::unexpected(errno);
    if (stop && ready > 0 && fds[0].revents != 0) return std::unexpected(ECANCELED);
  }
}

std::expected<int, int> Child::wait_or_kill(std::chrono::milliseconds limit,
                                            const StopSignal* stop) {
  auto status = wait_for(limit, stop);
  if (status && *status) return **status;
  // A timeout or a cancelled wait goes on to SIGKILL; any other error is returned without killing.
  if (!status && status.error() != ECANCELED) return std::unexpected(status.error());
  kill(SIGKILL);
  return wait();
}

std::expected<ProcessOutput, int> run_process(const SpawnOptions& options, std::string_view input) {
  auto child = Child::spawn(options);
  if (!child) return std::unexpected(child.error());
  ProcessOutput result;
  auto io = child->communicate(
      input, [&](std::string_view s) { result.out.append(s); },
      [&](std::string_view s) { result.err.append(s); });
  // On a failed exchange or wait the child is dropped here, and its destructor kills and reaps it.
  if (!io) return std::unexpected(io.error());
  auto status = child->wait();
  if (!status) return std::unexpected(status.error());
  result.status = *status;
  return result;
}

}  // namespace brumeau
