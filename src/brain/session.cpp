// The session store: the token file under the configuration folder, and the server's base URL.
#include "brain/session.h"

#include <cerrno>

#include "brain/http.h"
#include "util/diag.h"
#include "util/files.h"
#include "util/paths.h"
#include "util/syserr.h"
#include "util/utf8.h"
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
  // The token is a secret: a file left wider by an older version or by hand is narrowed too.
  return write_whole_file(session_path(), token, Replace::InPlace, 0600);
}

std::filesystem::path session_path() { return config_dir() / "session"; }

std::optional<std::string> load_session() {
  auto read = read_whole_file(session_path(), MAX_SESSION_BYTES);
  if (!read) {
    // No file is the usual signed-out state; one that is there but cannot be read is said once
    // per read, or the user would not know why the account went.
    if (read.error() != ENOENT && read.error() != ENOTDIR) {
      diag("session file unreadable, signed out: " + system_error_text(read.error()));
    }
    return std::nullopt;
  }
  const std::string& bytes = *read;
  if (!valid_utf8(bytes)) return std::nullopt;
  std::string_view token = trim_white_space(bytes);
  if (token.empty()) return std::nullopt;
  // A NUL or a line break inside cannot go in a header: the request would carry another token, or
  // none. Such a file is no session, and the user is told why the account went.
  if (!brain::header_safe(token)) {
    diag("session file holds a control character, signed out");
    return std::nullopt;
  }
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
