// The history file's strict reader: standard JSON, with only the forms a conversation may take.
#include "brain/history_reader.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

namespace brumeau::brain {

namespace {

using Json = nlohmann::json;

// open refuses a container once 127 are already open, so values under an unknown field can nest at
// most 127 deep in all; a valid file needs only 4 levels: top array, conversation, exchanges,
// pair.
constexpr std::size_t DEPTH_LIMIT = 128;

// Id, Exchanges and Last are 1, 2 and 3, so a conversation array's position plus one gives its
// field (0 is id, 1 is exchanges, 2 is last), and the field minus one indexes `seen`.
enum class Field { None, Id, Exchanges, Last, Unknown };

// One open array or object, and what its values must be.
struct Frame {
  // Skipped is the value of an unknown key; it and everything inside it are read and checked as
  // JSON but not stored.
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

// Each SAX event asks slot() what the innermost frame expects, then fills conversation_ or fails.
// The top array's element that closes is pushed onto result. Any false return stops the parse, and
// only the first message is kept in error.
class Reader : public nlohmann::json_sax<Json> {
 public:
  std::vector<Conversation> result;
  std::string error;

  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("a boolean"); }
  bool number_integer(number_integer_t value) override {
    // This check comes before slot(), so a negative integer fails even inside a skipped value.
    if (value < 0)
      return fail("invalid value: integer `" + std::to_string(value) + "`, expected u64");
    return number(static_cast<std::uint64_t>(value));
  }
  bool number_unsigned(number_unsigned_t value) override { return number(value); }
  bool number_float(number_float_t, const string_t& text) override {
    return scalar("floating point `" + text + "`");
  }
  bool string(string_t& value) override {
    // Only a pair stores strings: its first fills the question and its second the answer. Any
    // other string goes to scalar(), which accepts it only in a skipped value.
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
    // Only a conversation object's keys are checked; an object can only be a conversation or a
    // skipped value, since open() refuses maps everywhere else.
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
    // An unknown key leaves Unknown pending, which field_slot turns into Anything, so its value is
    // skipped.
    frame.pending = field;
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& e) override {
    // A fail() message written before the library's own error is kept.
    if (error.empty()) error = std::string(e.what()) + " at byte " + std::to_string(position);
    return false;
  }

 private:
  // What the next value must be, from the innermost open container.
  enum class Slot { TopArray, Conversation, Unsigned, ExchangeList, Exchange, Text, Anything };

  // nullopt means fail() has already recorded the error.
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
        // A fourth element is refused here, before it is read, so close() only has to check for
        // fewer than 3.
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
      // Unknown and None both allow any value, which is then skipped.
      default:
        return Slot::Anything;
    }
  }

  bool scalar(const std::string& what) {
    auto s = slot();
    if (!s) return false;
    // For example null or a string as `id` gives "invalid type: null" or "invalid type: a string".
    if (*s != Slot::Anything) return fail("invalid type: " + what);
    return value_done();
  }

  bool number(std::uint64_t value) {
    auto s = slot();
    if (!s) return false;
    if (*s == Slot::Anything) return value_done();
    if (*s != Slot::Unsigned) return fail("invalid type: integer");
    Frame& frame = stack_.back();
    // For [5, [], 7] the first number is at count 0, so it is the id, and 7 at count 2 is last.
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
        // Reset at each conversation, so fields of the previous one never carry over; one buffer
        // is enough because conversations cannot nest.
        conversation_ = Conversation{};
        break;
      case Slot::ExchangeList:
        if (object) return fail("invalid type: map, expected a sequence");
        kind = Frame::ExchangeList;
        break;
      case Slot::Exchange:
        if (object) return fail("invalid type: map, expected a tuple of size 2");
        kind = Frame::ExchangePair;
        // The empty exchange is filled in by string(); close() then makes sure that both strings
        // came.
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
    // Copied before the pop, because value_done must then count this container as one value of the
    // frame beneath it.
    Frame frame = stack_.back();
    stack_.pop_back();
    switch (frame.kind) {
      case Frame::ConversationObject:
        // With several fields missing, the first of id, exchanges and last is named.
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
    // The top array has closed; nothing is left to count.
    if (stack_.empty()) return true;
    Frame& frame = stack_.back();
    // Each value in an object needs a fresh key before the next one.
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
  // The JSON library ends its input at a NUL byte, which would let anything after one pass; no
  // NUL can stand anywhere in JSON text.
  if (auto nul = bytes.find('\0'); nul != std::string_view::npos)
    return std::unexpected("NUL byte at byte " + std::to_string(nul));
  Reader reader;
  bool ok = false;
  // Exceptions from the library become the returned error text.
  try {
    ok = Json::sax_parse(bytes.begin(), bytes.end(), &reader, nlohmann::json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // The fallback covers a stop that left no message.
  if (!ok) return std::unexpected(reader.error.empty() ? "invalid history" : reader.error);
  return std::move(reader.result);
}

}  // namespace brumeau::brain
