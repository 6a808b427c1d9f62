// The history file: reading it in once, its exact written form, and putting a new one in place.
#include "brain/history_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "brain/history_reader.h"
#include "util/files.h"
#include "util/json.h"
#include "util/paths.h"
#include "util/syserr.h"

namespace brumeau::brain {

std::filesystem::path conversations_path() {
  return home_path(".local/share/brumeau/conversations.json");
}

LoadedHistory load_history() {
  std::filesystem::path path = conversations_path();
  // Anything but a regular file of a sane size is no history: a FIFO or a device at the path
  // must neither hold the start nor fill the memory.
  auto bytes = read_whole_file(path, MAX_HISTORY_BYTES);
  if (bytes) {
    auto parsed = parse_conversations(*bytes);
    if (parsed) return {std::move(*parsed), false};
  }
  // What the save would destroy is kept: a file, or a FIFO, socket or device that someone put
  // there. A missing file, a folder (which the save cannot replace) or a symbolic link (which it
  // replaces, leaving the target whole) loses nothing.
  struct stat st {};
  bool file_there = ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
  return {{}, file_there};
}

std::string serialize_conversations(const std::vector<Conversation>& list) {
  // Ordered, so that each conversation's keys keep the file's order: id, exchanges, last.
  using Json = nlohmann::ordered_json;
  Json file = Json::array();
  for (const Conversation& c : list) {
    Json exchanges = Json::array();
    for (const Exchange& exchange : c.exchanges)
      exchanges.push_back(Json::array({exchange.question, exchange.answer}));
    file.push_back(
        Json::object({{"id", c.id}, {"exchanges", std::move(exchanges)}, {"last", c.last}}));
  }
  return compact_json(file);
}

std::expected<void, std::string> save_conversations(const std::vector<Conversation>& list) {
  // Renamed over the old file, so that a crash or a full disk part-way leaves the previous
  // history whole; the replacement keeps the rights the user gave the old one.
  return write_whole_file(conversations_path(), serialize_conversations(list), Replace::Atomically);
}

std::filesystem::path unreadable_history_path() {
  std::filesystem::path path = conversations_path();
  path += ".unreadable";
  return path;
}

std::expected<void, std::string> keep_unreadable_history() {
  std::filesystem::path path = conversations_path();
  std::filesystem::path kept = unreadable_history_path();
  std::filesystem::path staging = kept;
  staging += ".tmp";
  ::unlink(staging.c_str());
  // A second name for the same file keeps its bytes, owner and rights as they are, and works
  // without the right to read it.
  if (::link(path.c_str(), staging.c_str()) == 0) {
    if (::rename(staging.c_str(), kept.c_str()) == 0) return {};
    std::string error = system_error_text(errno);
    ::unlink(staging.c_str());
    return std::unexpected(error);
  }
  // A file that went away since it was read has nothing left to lose: the save may go on.
  if (errno == ENOENT) return {};
  // Where the file system has no hard links, a copy with the same rights does.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(system_error_text(errno));
  }
  auto bytes = read_whole_file(path, MAX_HISTORY_BYTES);
  if (!bytes) return std::unexpected(system_error_text(bytes.error()));
  return write_whole_file(kept, *bytes, Replace::Atomically, st.st_mode & 07777);
}

}  // namespace brumeau::brain
