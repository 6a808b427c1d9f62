#include "util/child_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "util/diag.h"
#include "util/syserr.h"

namespace brumeau {
namespace {

// The program's end of the guard's socket; the guard reads an end of stream once the program has
// gone, since the kernel closes it then whatever the cause.
std::atomic<int> GUARD_SOCKET{-1};

constexpr char INTERRUPT = 'i';
constexpr char TERMINATE = 't';
constexpr char FOLDER = 'f';
constexpr long LAST_WAIT_MS = 500;

// The guard's own state. It runs only system calls on fixed storage, so that nothing it does
// depends on what the program's other threads held at the fork.
constexpr int MAX_GUARDED = 256;
struct Guarded {
  int pidfd;
  bool interrupt;
};
Guarded GUARDED[MAX_GUARDED];
int GUARDED_COUNT = 0;
// A folder to remove: the folder itself, opened, and its absolute path.
constexpr int MAX_FOLDERS = 8;
struct Folder {
  int fd;
  char path[PATH_MAX];
};
Folder FOLDERS[MAX_FOLDERS];
int FOLDER_COUNT = 0;
// A message: its kind, then a folder's path.
char MESSAGE[1 + PATH_MAX];
pollfd POLLS[MAX_GUARDED + 1];

long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000 + ts.tv_nsec / 1'000'000;
}

void signal_child(int pidfd, int signal) {
  (void)syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
}

// Waits up to `timeout` ms for a child to end or, with a socket, for the program to speak.
// Children that ended are forgotten. Returns whether the socket is ready.
bool poll_once(int socket, int timeout) {
  int n = 0;
  for (int i = 0; i < GUARDED_COUNT; ++i) POLLS[n++] = {GUARDED[i].pidfd, POLLIN, 0};
  if (socket >= 0) POLLS[n++] = {socket, POLLIN, 0};
  if (poll(POLLS, static_cast<nfds_t>(n), timeout) <= 0) return false;
  const bool socket_ready = socket >= 0 && POLLS[n - 1].revents != 0;
  // From the end: the last child moves into a freed place, and it has been looked at already.
  for (int i = GUARDED_COUNT - 1; i >= 0; --i) {
    if (POLLS[i].revents == 0) continue;
    ::close(GUARDED[i].pidfd);
    GUARDED[i] = GUARDED[--GUARDED_COUNT];
  }
  return socket_ready;
}

// Takes one child or folder from the program. False once the program has gone.
bool receive(int socket) {
  iovec part{MESSAGE, sizeof MESSAGE};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  const char kind = MESSAGE[0];
  const size_t path_size = static_cast<size_t>(n) - 1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    int fd;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    if (kind == FOLDER) {
      if (FOLDER_COUNT < MAX_FOLDERS && path_size > 0 && path_size < PATH_MAX &&
          (message.msg_flags & MSG_TRUNC) == 0) {
        Folder& folder = FOLDERS[FOLDER_COUNT++];
        folder.fd = fd;
        std::memcpy(folder.path, MESSAGE + 1, path_size);
        folder.path[path_size] = '\0';
      } else {
        ::close(fd);
      }
    } else if (GUARDED_COUNT < MAX_GUARDED) {
      GUARDED[GUARDED_COUNT++] = {fd, kind == INTERRUPT};
    } else {
      ::close(fd);
    }
  }
  return true;
}

// Empties the folder and removes it, if its path still names the folder the program handed over:
// one the program removed, and whose name another took since, is left alone.
void remove_folder(const Folder& folder) {
  struct stat held {
  }, named{};
  if (fstat(folder.fd, &held) != 0 || lstat(folder.path, &named) != 0) return;
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return;
  // Removing entries while reading moves the folder's offsets: read it again from the start
  // until a pass removes nothing.
  alignas(dirent64) char entries[4096];
  bool removed = true;
  while (removed) {
    removed = false;
    if (lseek(folder.fd, 0, SEEK_SET) != 0) break;
    ssize_t n;
    while ((n = getdents64(folder.fd, entries, sizeof entries)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (unlinkat(folder.fd, name, 0) == 0) removed = true;
      }
    }
  }
  (void)rmdir(folder.path);
}

void wait_children(long limit_ms) {
  const long deadline = now_ms() + limit_ms;
  while (GUARDED_COUNT > 0) {
    long left = deadline - now_ms();
    if (left <= 0) break;
    poll_once(-1, static_cast<int>(left));
  }
}

// The children are asked to end as on a normal stop (the recorder's interrupt lets it finish its
// file), and whatever is still there after the grace is killed.
void end_children() {
  for (int i = 0; i < GUARDED_COUNT; ++i)
    signal_child(GUARDED[i].pidfd, GUARDED[i].interrupt ? SIGINT : SIGTERM);
  wait_children(CHILD_GUARD_GRACE.count());
  for (int i = 0; i < GUARDED_COUNT; ++i) signal_child(GUARDED[i].pidfd, SIGKILL);
  wait_children(LAST_WAIT_MS);
}

[[noreturn]] void run_guard(int socket) {
  prctl(PR_SET_NAME, "brumeau-guard");
  // A terminal's Ctrl+C or the session's SIGTERM reaches the whole group: the guard stays to see
  // the program go, then ends on its own.
  for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGPIPE, SIGQUIT}) ::signal(sig, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing of the program's stays open here: whoever reads its output sees the end with it.
  int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
  dup2(socket, 3);
  if (syscall(SYS_close_range, 4U, ~0U, 0U) != 0) {
    for (int fd = 4; fd < 65536; ++fd) ::close(fd);
  }
  while (true) {
    if (poll_once(3, -1) && !receive(3)) break;
  }
  // The folders first: they are quick, and the children may take their whole grace.
  for (int i = 0; i < FOLDER_COUNT; ++i) remove_folder(FOLDERS[i]);
  end_children();
  _exit(0);
}

}  // namespace

void start_child_guard() {
  if (GUARD_SOCKET.load() >= 0) return;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    diag("child guard not started: " + system_error_text(errno));
    return;
  }
  pid_t pid = fork();
  if (pid < 0) {
    int error = errno;
    ::close(pair[0]);
    ::close(pair[1]);
    diag("child guard not started: " + system_error_text(error));
    return;
  }
  if (pid == 0) {
    ::close(pair[0]);
    run_guard(pair[1]);
  }
  ::close(pair[1]);
  GUARD_SOCKET.store(pair[0]);
}

namespace {

// Sends the guard `kind` and `text`, with `fd`.
void send_to_guard(int socket, char kind, std::string_view text, int fd) {
  std::string body(1, kind);
  body.append(text);
  iovec part{body.data(), body.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  // A guard that is gone or behind leaves this child or folder unguarded; the program never
  // waits for it.
  (void)sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

void guard_child(int pidfd, bool interrupt) {
  const int socket = GUARD_SOCKET.load();
  if (socket < 0 || pidfd < 0) return;
  send_to_guard(socket, interrupt ? INTERRUPT : TERMINATE, {}, pidfd);
}

void guard_folder(const std::filesystem::path& folder) {
  const int socket = GUARD_SOCKET.load();
  if (socket < 0) return;
  std::error_code error;
  const std::string path = std::filesystem::absolute(folder, error).string();
  if (error || path.empty() || path.size() >= PATH_MAX) return;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  send_to_guard(socket, FOLDER, path, fd);
  ::close(fd);
}

}  // namespace brumeau
