// The history file: reading it in once, its exact written form, and putting a new one in place.
#include "brain/history_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "brain/history_reader.h"
#include "util/diag.h"
#include "util/files.h"
#include "util/json.h"
#include "util/paths.h"
#include "util/syserr.h"

namespace brumeau::brain {

std::filesystem::path conversations_path() {
  return home_path(".local/share/brumeau/conversations.json");
}

LoadedHistory load_history(std::size_t max_bytes) {
  std::filesystem::path path = conversations_path();
  // Anything but a regular file of a sane size is no history: a FIFO or a device at the path
  // must neither hold the start nor fill the memory.
  auto bytes = read_whole_file(path, max_bytes);
  std::string cause;
  if (bytes) {
    auto parsed = parse_conversations(*bytes);
    if (parsed) return {std::move(*parsed), false, {}};
    cause = "unparsable";
  } else {
    cause = "unreadable (" + system_error_text(bytes.error()) + ")";
  }
  // What the save would destroy is kept: a file, or a FIFO, socket or device that someone put
  // there. A missing file, a folder (which the save cannot replace) or a symbolic link (which it
  // replaces, leaving the target whole) loses nothing.
  struct stat st {};
  bool file_there = ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
  return {{}, file_there, file_there ? std::move(cause) : std::string()};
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

std::expected<void, std::string> save_history(std::string_view bytes, std::size_t max_bytes,
                                              std::optional<mode_t> rights) {
  if (bytes.size() > max_bytes) {
    // The next start would refuse it and begin with no history at all: the file on disk, which
    // it can read, stays as it was.
    std::string text = "conversation history not saved: " + std::to_string(bytes.size()) +
                       " bytes, more than the " + std::to_string(max_bytes) +
                       " that the next start reads";
    diag(text);
    return std::unexpected(std::move(text));
  }
  // Renamed over the old file, so that a crash or a full disk part-way leaves the previous
  // history whole; the replacement keeps the rights the user gave the old one.
  return write_whole_file(conversations_path(), bytes, Replace::Atomically, rights);
}

std::expected<void, std::string> save_conversations(const std::vector<Conversation>& list) {
  return save_history(serialize_conversations(list));
}

std::filesystem::path unreadable_history_path() {
  std::filesystem::path path = conversations_path();
  path += ".unreadable";
  return path;
}

std::expected<KeptHistory, std::string> keep_unreadable_history() {
  std::filesystem::path path = conversations_path();
  // The file's own rights go to the history that takes its place, as a rewrite would keep them.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A file that went away since it was read has nothing left to lose: the save may go on.
    if (errno == ENOENT) return KeptHistory{};
    return std::unexpected(system_error_text(errno));
  }
  // A new name for the very file keeps its bytes, owner and rights as they are, whatever it is
  // (a FIFO, a file too large to read) and on any file system; nothing of it is read.
  if (::rename(path.c_str(), unreadable_history_path().c_str()) != 0) {
    if (errno == ENOENT) return KeptHistory{};
    return std::unexpected(system_error_text(errno));
  }
  KeptHistory kept{true, std::nullopt};
  // Rights that kept its owner from reading it must not keep the next start from reading the
  // new history too.
  if (S_ISREG(st.st_mode)) kept.rights = (st.st_mode & 07777) | S_IRUSR | S_IWUSR;
  return kept;
}

}  // namespace brumeau::brain
