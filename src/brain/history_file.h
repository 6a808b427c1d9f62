#pragma once
// The history file: where it is, its exact bytes, and how it is read in and written back.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brain/conversation.h"

namespace brumeau::brain {

// ".local/share/brumeau/conversations.json" under HOME (relative when HOME is unset or not UTF-8).
std::filesystem::path conversations_path();

// The largest history file read; a larger one is unreadable. A normal one holds 3 conversations.
inline constexpr std::size_t MAX_HISTORY_BYTES = 256 * 1024 * 1024;

// What the store starts from: the file's conversations, or none when it is missing, unreadable or
// broken, or larger than `max_bytes`.
struct LoadedHistory {
  std::vector<Conversation> list;
  // Something other than a folder or a symbolic link stood there (a file, a FIFO...) but could
  // not be read or parsed: what it holds is lost to the store, so it is kept aside before the
  // first save replaces it.
  bool unreadable = false;
  // Why, for the line that says it was set aside: "unparsable" or "unreadable (<system text>)".
  std::string cause;
};
LoadedHistory load_history(std::size_t max_bytes = MAX_HISTORY_BYTES);

// The file's exact bytes: compact JSON, keys id, exchanges, last in that order (compact_json:
// a byte that is not valid UTF-8 is written as U+FFFD, so that the file can always be read back).
std::string serialize_conversations(const std::vector<Conversation>& list);
// Writes serialized bytes to conversations_path(); the new file replaces the old one only once it
// is fully written, with `rights` when given, else the old file's. Bytes larger than `max_bytes`,
// which the next start would refuse to read, are not written: the file on disk stays as it was
// and one line on standard error says so. Errors are ignored by the store; they are returned for
// tests.
std::expected<void, std::string> save_history(std::string_view bytes,
                                              std::size_t max_bytes = MAX_HISTORY_BYTES,
                                              std::optional<mode_t> rights = std::nullopt);
// save_history of the list's bytes.
std::expected<void, std::string> save_conversations(const std::vector<Conversation>& list);
// Where a history file that could not be read or parsed is kept, with its rights, before the
// first save replaces it: conversations_path() with ".unreadable" added.
std::filesystem::path unreadable_history_path();
struct KeptHistory {
  bool kept = false;  // false: the file was no longer there, and nothing was lost
  // A regular file's rights, for the history written in its place.
  std::optional<mode_t> rights;
};
// Renames the file at conversations_path() to unreadable_history_path(), in place of an older
// one; nothing of it is read. A file that is no longer there has nothing to keep, which is no
// failure.
std::expected<KeptHistory, std::string> keep_unreadable_history();

}  // namespace brumeau::brain
