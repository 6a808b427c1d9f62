#pragma once
// The history file: where it is, its exact bytes, and how it is read in and written back.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "brain/conversation.h"

namespace brumeau::brain {

// ".local/share/brumeau/conversations.json" under HOME (relative when HOME is unset or not UTF-8).
std::filesystem::path conversations_path();

// The largest history file read; a larger one is unreadable. A normal one holds 3 conversations.
inline constexpr std::size_t MAX_HISTORY_BYTES = 256 * 1024 * 1024;

// What the store starts from: the file's conversations, or none when it is missing, unreadable or
// broken.
struct LoadedHistory {
  std::vector<Conversation> list;
  // Something other than a folder or a symbolic link stood there (a file, a FIFO...) but could
  // not be read or parsed: what it holds is lost to the store, so it is kept aside before the
  // first save replaces it.
  bool unreadable = false;
};
LoadedHistory load_history();

// The file's exact bytes: compact JSON, keys id, exchanges, last in that order (compact_json:
// a byte that is not valid UTF-8 is written as U+FFFD, so that the file can always be read back).
std::string serialize_conversations(const std::vector<Conversation>& list);
// Writes the list to conversations_path(). Errors are ignored by the store; they are returned for
// tests. The new file replaces the old one only once it is fully written.
std::expected<void, std::string> save_conversations(const std::vector<Conversation>& list);
// Where a history file that could not be read or parsed is kept, with its rights, before the
// first save replaces it: conversations_path() with ".unreadable" added.
std::filesystem::path unreadable_history_path();
// Keeps the file at conversations_path() as unreadable_history_path(), in place of an older one;
// a file that is no longer there has nothing to keep, which is no failure.
std::expected<void, std::string> keep_unreadable_history();

}  // namespace brumeau::brain
