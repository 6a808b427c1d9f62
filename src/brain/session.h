#pragma once
// The session with the answer server: the token file and the server's base URL.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brumeau {

// ".config/brumeau/session" under HOME (relative when HOME is unset or not UTF-8).
std::filesystem::path session_path();
// The largest session file read; a token is a few hundred bytes.
inline constexpr std::size_t MAX_SESSION_BYTES = 64 * 1024;
// The session token, trimmed; nothing when the file is missing, unreadable, not a regular file,
// larger than MAX_SESSION_BYTES, not UTF-8 or blank, or when the token holds a control character
// other than the tab (no header value). A file that is there but cannot be read, and such a
// token, are told in one line on standard error.
std::optional<std::string> load_session();
// BRUMEAU_BACKEND_URL when set, UTF-8 and not empty, unchanged; otherwise the text telling the
// user that no server is configured.
std::expected<std::string, std::string> backend_url();
// The same rule without the text: what model access uses.
std::optional<std::string> configured_backend_url();

// A header value the session file can hold: visible ASCII and tabs only.
bool usable_token(std::string_view value);
// Writes the token to session_path(), mode 0600 whatever the file was before; the system's error
// text on failure.
std::expected<void, std::string> save_session(std::string_view token);

}  // namespace brumeau
