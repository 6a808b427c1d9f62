#include "brain/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include "util/files.h"
#include "util/paths.h"
#include "util/syserr.h"

namespace brumeau::brain {

ConversationStore CONVERSATIONS;

std::uint64_t now_millis() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

// ---------------------------------------------------------------------------------------------
// The store

namespace {

bool is_current(const Conversation& conversation, std::uint64_t now) {
  // Unsigned wrap-around: a `last` in the future (clock set back) gives a huge difference.
  return now - conversation.last < CONVERSATION_IDLE_MS;
}

struct Loaded {
  std::vector<Conversation> list;
  bool unreadable = false;
};

Loaded load_file() {
  std::filesystem::path path = conversations_path();
  // A stream would throw on a folder standing where the file should be; plain reads do not.
  auto bytes = read_whole_file(path);
  if (bytes) {
    auto parsed = parse_conversations(*bytes);
    if (parsed) return {std::move(*parsed), false};
  }
  // Only a file holds conversations that a save would lose; a missing file, a folder or a
  // symbolic link (which the save replaces, not its target) has none.
  struct stat st {};
  bool file_there = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  return {{}, file_there};
}

}  // namespace

ConversationStore::ConversationStore(Clock clock) : clock_(std::move(clock)) {}

std::vector<Conversation>& ConversationStore::loaded() {
  if (!list_) {
    Loaded file = load_file();
    list_ = std::move(file.list);
    keep_unreadable_ = file.unreadable;
  }
  return *list_;
}

void ConversationStore::save(const std::vector<Conversation>& list) {
  if (keep_unreadable_) {
    // The user's last conversations may be in there: never replace what could not be kept.
    if (!keep_unreadable_history()) return;
    keep_unreadable_ = false;
  }
  (void)save_conversations(list);
}

void ConversationStore::record_exchange(std::string_view question, std::string_view answer) {
  std::lock_guard lock(mutex_);
  auto& list = loaded();
  Conversation* target = nullptr;
  if (!list.empty() && is_current(list.back(), clock_())) target = &list.back();
  if (target == nullptr) {
    list.push_back(Conversation{clock_(), {}, 0});
    if (list.size() > MAX_CONVERSATIONS)
      list.erase(list.begin(),
                 list.begin() + static_cast<std::ptrdiff_t>(list.size() - MAX_CONVERSATIONS));
    target = &list.back();
  }
  target->exchanges.push_back(Exchange{std::string(question), std::string(answer)});
  // Keep the opening exchange, which gives the conversation its title, and the newest ones.
  if (target->exchanges.size() > MAX_EXCHANGES)
    target->exchanges.erase(target->exchanges.begin() + 1);
  target->last = clock_();
  save(list);
}

void ConversationStore::current_conversation(const std::function<void(const Conversation*)>& read) {
  std::lock_guard lock(mutex_);
  auto& list = loaded();
  const Conversation* current = nullptr;
  if (!list.empty() && is_current(list.back(), clock_())) current = &list.back();
  read(current);
}

std::vector<RecentConversation> ConversationStore::list_recent_conversations() {
  std::lock_guard lock(mutex_);
  auto& list = loaded();
  std::vector<RecentConversation> recent;
  recent.reserve(list.size());
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    recent.push_back(RecentConversation{it->id, conversation_title(*it)});
  return recent;
}

std::optional<std::string> ConversationStore::reopen_conversation(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto& list = loaded();
  auto found =
      std::find_if(list.begin(), list.end(), [id](const Conversation& c) { return c.id == id; });
  if (found == list.end()) return std::nullopt;
  Conversation conversation = std::move(*found);
  list.erase(found);
  conversation.last = clock_();
  std::optional<std::string> answer;
  if (!conversation.exchanges.empty()) answer = conversation.exchanges.back().answer;
  list.push_back(std::move(conversation));
  save(list);
  return answer;
}

void ConversationStore::reset(Clock clock) {
  std::lock_guard lock(mutex_);
  list_.reset();
  keep_unreadable_ = false;
  clock_ = std::move(clock);
}

void record_exchange(std::string_view question, std::string_view answer) {
  CONVERSATIONS.record_exchange(question, answer);
}
void current_conversation(const std::function<void(const Conversation*)>& read) {
  CONVERSATIONS.current_conversation(read);
}
std::vector<RecentConversation> list_recent_conversations() {
  return CONVERSATIONS.list_recent_conversations();
}
std::optional<std::string> reopen_conversation(std::uint64_t id) {
  return CONVERSATIONS.reopen_conversation(id);
}

std::string conversation_title(const Conversation& conversation) {
  constexpr std::size_t TITLE_CHARS = 40;
  if (conversation.exchanges.empty()) return "…";
  const std::string& question = conversation.exchanges.front().question;
  // Count Unicode scalar values by their UTF-8 lead bytes.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < question.size(); ++i) {
    if ((static_cast<unsigned char>(question[i]) & 0xC0) == 0x80) continue;
    if (chars == TITLE_CHARS) return question.substr(0, i) + "…";
    ++chars;
  }
  return question;
}

// ---------------------------------------------------------------------------------------------
// The file

std::filesystem::path conversations_path() {
  return home_path(".local/share/brumeau/conversations.json");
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

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::expected<void, std::string> write_whole_file(const std::filesystem::path& path,
                                                  std::string_view bytes,
                                                  std::optional<mode_t> mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) return std::unexpected(system_error_text(errno));
  if (mode && ::fchmod(fd.get(), *mode) != 0) return std::unexpected(system_error_text(errno));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The rename below must never put a file in place whose bytes are not on disk yet.
  if (::fsync(fd.get()) != 0) return std::unexpected(system_error_text(errno));
  if (::close(fd.release()) != 0) return std::unexpected(system_error_text(errno));
  return {};
}

}  // namespace

std::expected<void, std::string> save_conversations(const std::vector<Conversation>& list) {
  std::filesystem::path path = conversations_path();
  if (path.has_parent_path()) {
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
  }
  std::string bytes = serialize_conversations(list);
  // Written beside the old file and renamed over it, so that a crash or a full disk part-way
  // leaves the previous history whole.
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  // The replacement keeps the rights the user gave the old file, as rewriting it in place would.
  std::optional<mode_t> mode;
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
  if (auto written = write_whole_file(temporary, bytes, mode); !written) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    std::string error = system_error_text(errno);
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  }
  return {};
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
  // without the right to read it. Where the file system has no hard links, a copy with the same
  // rights does.
  if (::link(path.c_str(), staging.c_str()) != 0) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(system_error_text(errno));
    auto bytes = read_whole_file(path);
    if (!bytes) return std::unexpected(system_error_text(bytes.error()));
    if (auto written = write_whole_file(staging, *bytes, st.st_mode & 07777); !written) {
      ::unlink(staging.c_str());
      return written;
    }
  }
  if (::rename(staging.c_str(), kept.c_str()) != 0) {
    std::string error = system_error_text(errno);
    ::unlink(staging.c_str());
    return std::unexpected(error);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// The strict reader

namespace {

using Json = nlohmann::json;

constexpr std::size_t DEPTH_LIMIT = 128;

enum class Field { None, Id, Exchanges, Last, Unknown };

// One open array or object, and what its values must be.
struct Frame {
  enum Kind {
    Top,
    ConversationObject,
    ConversationArray,
    ExchangeList,
    ExchangePair,
    Skipped
  } kind;
  std::size_t count = 0;        // values seen so far (positional forms)
  Field pending = Field::None;  // field whose value comes next (object form)
  bool seen[3] = {false, false, false};
};

class Reader : public nlohmann::json_sax<Json> {
 public:
  std::vector<Conversation> result;
  std::string error;

  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("a boolean"); }
  bool number_integer(number_integer_t value) override {
    if (value < 0)
      return fail("invalid value: integer `" + std::to_string(value) + "`, expected u64");
    return number(static_cast<std::uint64_t>(value));
  }
  bool number_unsigned(number_unsigned_t value) override { return number(value); }
  bool number_float(number_float_t, const string_t& text) override {
    return scalar("floating point `" + text + "`");
  }
  bool string(string_t& value) override {
    if (!stack_.empty() && stack_.back().kind == Frame::ExchangePair) {
      auto& pair = stack_.back();
      if (pair.count >= 2) return fail("invalid length 3, expected a tuple of size 2");
      auto& exchange = conversation_.exchanges.back();
      (pair.count == 0 ? exchange.question : exchange.answer) = std::move(value);
      return value_done();
    }
    return scalar("a string");
  }
  bool binary(binary_t&) override { return scalar("binary"); }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool key(string_t& name) override {
    Frame& frame = stack_.back();
    if (frame.kind != Frame::ConversationObject) return true;  // keys inside a skipped value
    Field field = name == "id"          ? Field::Id
                  : name == "exchanges" ? Field::Exchanges
                  : name == "last"      ? Field::Last
                                        : Field::Unknown;
    if (field != Field::Unknown) {
      bool& seen = frame.seen[static_cast<int>(field) - 1];
      if (seen) return fail("duplicate field `" + name + "`");
      seen = true;
    }
    frame.pending = field;
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& e) override {
    if (error.empty()) error = std::string(e.what()) + " at byte " + std::to_string(position);
    return false;
  }

 private:
  // What the next value must be, from the innermost open container.
  enum class Slot { TopArray, Conversation, Unsigned, ExchangeList, Exchange, Text, Anything };

  std::optional<Slot> slot() {
    if (stack_.empty()) return Slot::TopArray;
    Frame& frame = stack_.back();
    switch (frame.kind) {
      case Frame::Top:
        return Slot::Conversation;
      case Frame::ConversationObject:
        return field_slot(frame.pending);
      case Frame::ConversationArray:
        if (frame.count >= 3) {
          fail("trailing element in struct Conversation");
          return std::nullopt;
        }
        return field_slot(static_cast<Field>(frame.count + 1));
      case Frame::ExchangeList:
        return Slot::Exchange;
      case Frame::ExchangePair:
        return Slot::Text;
      case Frame::Skipped:
        return Slot::Anything;
    }
    return std::nullopt;
  }

  static Slot field_slot(Field field) {
    switch (field) {
      case Field::Id:
      case Field::Last:
        return Slot::Unsigned;
      case Field::Exchanges:
        return Slot::ExchangeList;
      default:
        return Slot::Anything;
    }
  }

  bool scalar(const std::string& what) {
    auto s = slot();
    if (!s) return false;
    if (*s != Slot::Anything) return fail("invalid type: " + what);
    return value_done();
  }

  bool number(std::uint64_t value) {
    auto s = slot();
    if (!s) return false;
    if (*s == Slot::Anything) return value_done();
    if (*s != Slot::Unsigned) return fail("invalid type: integer");
    Frame& frame = stack_.back();
    Field field = frame.kind == Frame::ConversationObject ? frame.pending
                                                          : static_cast<Field>(frame.count + 1);
    (field == Field::Id ? conversation_.id : conversation_.last) = value;
    return value_done();
  }

  bool open(bool object) {
    auto s = slot();
    if (!s) return false;
    if (stack_.size() + 1 >= DEPTH_LIMIT) return fail("recursion limit exceeded");
    Frame::Kind kind;
    switch (*s) {
      case Slot::TopArray:
        if (object) return fail("invalid type: map, expected a sequence");
        kind = Frame::Top;
        break;
      case Slot::Conversation:
        kind = object ? Frame::ConversationObject : Frame::ConversationArray;
        conversation_ = Conversation{};
        break;
      case Slot::ExchangeList:
        if (object) return fail("invalid type: map, expected a sequence");
        kind = Frame::ExchangeList;
        break;
      case Slot::Exchange:
        if (object) return fail("invalid type: map, expected a tuple of size 2");
        kind = Frame::ExchangePair;
        conversation_.exchanges.emplace_back();
        break;
      case Slot::Anything:
        kind = Frame::Skipped;
        break;
      default:
        return fail(object ? "invalid type: map" : "invalid type: sequence");
    }
    stack_.push_back(Frame{kind});
    return true;
  }

  bool close() {
    Frame frame = stack_.back();
    stack_.pop_back();
    switch (frame.kind) {
      case Frame::ConversationObject:
        if (!frame.seen[0]) return fail("missing field `id`");
        if (!frame.seen[1]) return fail("missing field `exchanges`");
        if (!frame.seen[2]) return fail("missing field `last`");
        result.push_back(std::move(conversation_));
        break;
      case Frame::ConversationArray:
        if (frame.count < 3)
          return fail("invalid length " + std::to_string(frame.count) +
                      ", expected struct Conversation with 3 elements");
        result.push_back(std::move(conversation_));
        break;
      case Frame::ExchangePair:
        if (frame.count != 2)
          return fail("invalid length " + std::to_string(frame.count) +
                      ", expected a tuple of size 2");
        break;
      default:
        break;
    }
    return value_done();
  }

  // A value (scalar or container) at the current position is complete.
  bool value_done() {
    if (stack_.empty()) return true;
    Frame& frame = stack_.back();
    if (frame.kind == Frame::ConversationObject) frame.pending = Field::None;
    ++frame.count;
    return true;
  }

  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  std::vector<Frame> stack_;
  Conversation conversation_;
};

}  // namespace

std::expected<std::vector<Conversation>, std::string> parse_conversations(std::string_view bytes) {
  // The JSON library would skip a byte-order mark; the file format has none.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::unexpected("expected value at byte 0");
  Reader reader;
  bool ok = false;
  try {
    ok = Json::sax_parse(bytes.begin(), bytes.end(), &reader, nlohmann::json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!ok) return std::unexpected(reader.error.empty() ? "invalid history" : reader.error);
  return std::move(reader.result);
}

}  // namespace brumeau::brain
