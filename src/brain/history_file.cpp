// The history file: reading it in once, its exact written form, and putting a new one in place.
#include "brain/history_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "brain/history_reader.h"
#include "util/files.h"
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

namespace {

void write_string(std::string& out, const std::string& text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += HEX[c >> 4];
          out += HEX[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace

std::string serialize_conversations(const std::vector<Conversation>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Conversation& c = list[i];
    if (i > 0) out += ',';
    out += "{\"id\":";
    out += std::to_string(c.id);
    out += ",\"exchanges\":[";
    for (std::size_t j = 0; j < c.exchanges.size(); ++j) {
      if (j > 0) out += ',';
      out += '[';
      write_string(out, c.exchanges[j].question);
      out += ',';
      write_string(out, c.exchanges[j].answer);
      out += ']';
    }
    out += "],\"last\":";
    out += std::to_string(c.last);
    out += '}';
  }
  out += ']';
  return out;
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
