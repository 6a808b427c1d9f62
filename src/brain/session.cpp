// The session store: the token file under the configuration folder, and the server's base URL.
#include "brain/session.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/files.h"
#include "util/paths.h"
#include "util/syserr.h"
#include "util/whitespace.h"

namespace brumeau {
namespace {

constexpr std::string_view NOT_CONFIGURED = "le serveur Brumeau n'est pas encore configuré";

}  // namespace

// A header value the session file can hold: visible ASCII and tabs only.
bool usable_token(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::expected<void, std::string> save_session(std::string_view token) {
  std::filesystem::path path = session_path();
  if (path.has_parent_path()) {
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  // The token is a secret: a file left wider by an older version or by hand is narrowed too.
  ::fchmod(fd, 0600);
  const char* p = token.data();
  size_t left = token.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(system_error_text(e));
    }
    if (n == 0) {
      ::close(fd);
      return std::unexpected("failed to write whole buffer");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
  return {};
}

std::filesystem::path session_path() { return config_dir() / "session"; }

std::optional<std::string> load_session() {
  auto read = read_whole_file(session_path());
  if (!read) return std::nullopt;
  const std::string& bytes = *read;
  if (!g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr))
    return std::nullopt;
  std::string_view token = trim_white_space(bytes);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::optional<std::string> configured_backend_url() {
  std::string url;
  if (!env_utf8("BRUMEAU_BACKEND_URL", url) || url.empty()) return std::nullopt;
  return url;
}

std::expected<std::string, std::string> backend_url() {
  if (auto url = configured_backend_url()) return *url;
  return std::unexpected(std::string(NOT_CONFIGURED));
}

}  // namespace brumeau
