/*
 * Runs the embedded accessibility script with a Python interpreter under `timeout`, feeding the
 * script on standard input. It returns standard output on a clean exit, and otherwise the last
 * non-blank line of standard error. The output of the "list" command goes through a strict SAX
 * reader. That reader accepts only an object with an `elements` array of objects carrying `id`,
 * `kind` and `label` strings, an optional `value`, and an optional `target` string. Duplicate
 * known keys, wrong types, a leading byte order mark and NUL bytes are rejected. The list_window
 * family turns every failure into an empty listing.
 */
#include "agent/agent.h"

#include <glib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "util/diag.h"
#include "util/process.h"
#include "util/resources.h"
#include "util/syserr.h"
#include "util/utf8.h"

namespace brumeau {
namespace {

constexpr std::string_view GENERIC_FAILURE = "échec de l'accessibilité";

bool blank(std::string_view utf8) {
  // Walks code points, not bytes; an empty view counts as blank.
  for (const char* p = utf8.data(); p < utf8.data() + utf8.size(); p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    // U+0085 (NEXT LINE) is white space too, but not in GLib's table.
    if (!g_unichar_isspace(c) && c != 0x85) return false;
  }
  return true;
}

// The last line of `text` holding anything but white space, without its line ending.
std::optional<std::string> last_meaningful_line(const std::string& text) {
  std::optional<std::string> last;
  size_t start = 0;
  // Example: "Traceback\nValueError: x\r\n  \n" yields "ValueError: x"; text made only of white
  // space yields nullopt.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!blank(line)) last = std::move(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return last;
}

const std::string& script_text() {
  // Loaded once, on first use; without the script nothing can run, so its absence aborts.
  static const std::string text = [] {
    auto file = embedded_file(AGENT_SCRIPT_RESOURCE);
    if (!file) {
      diag("panic: the accessibility script is not embedded");
      std::abort();
    }
    return std::move(*file);
  }();
  return text;
}

// --- The strict listing reader, on nlohmann's SAX interface so that a key given twice is
// caught (the DOM reader keeps the last one silently).

class ListingReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Elements are appended as each element object closes, so they keep document order; `error`
  // holds the reason for the first failure.
  std::vector<Element> elements;
  std::string target;
  std::string error;

  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("boolean"); }
  bool number_integer(number_integer_t) override { return scalar("integer"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("integer"); }
  bool number_float(number_float_t, const string_t&) override { return scalar("floating point"); }
  bool binary(binary_t&) override { return scalar("binary"); }

  bool string(string_t& value) override {
    switch (expected()) {
      case Want::Skip:
        return true;
      // The value goes into the element field named by the key just read.
      case Want::Text:
        *text_slot() = value;
        return true;
      case Want::Target:
        target = value;
        return true;
      default:
        return mismatch("string");
    }
  }

  bool start_object(std::size_t) override {
    switch (expected()) {
      case Want::Skip:
        push(Frame::Skip);
        return true;
      case Want::Listing:
        push(Frame::Listing);
        return true;
      case Want::Element:
        push(Frame::Element);
        return true;
      default:
        return mismatch("map");
    }
  }

  bool start_array(std::size_t) override {
    switch (expected()) {
      case Want::Skip:
        push(Frame::Skip);
        return true;
      case Want::Elements:
        push(Frame::Elements);
        return true;
      default:
        return mismatch("sequence");
    }
  }

  // Only inside an object, so a frame exists. Duplicates are caught only for the known keys;
  // unknown keys, and any keys inside skipped values, may repeat.
  bool key(string_t& name) override {
    Top& top = frames_.back();
    top.key = name;
    if (top.frame == Frame::Listing && name == "elements") return mark(top.seen_elements, name);
    if (top.frame == Frame::Listing && name == "target") return mark(top.seen_target, name);
    if (top.frame == Frame::Element) {
      if (name == "id") return mark(top.seen_id, name);
      if (name == "kind") return mark(top.seen_kind, name);
      if (name == "label") return mark(top.seen_label, name);
      if (name == "value") return mark(top.seen_value, name);
    }
    return true;
  }

  bool end_object() override {
    Top top = std::move(frames_.back());
    frames_.pop_back();
    // `target` is optional; the listing keeps an empty target when it is absent.
    if (top.frame == Frame::Listing && !top.seen_elements) return missing("elements");
    if (top.frame == Frame::Element) {
      if (!top.seen_id) return missing("id");
      if (!top.seen_kind) return missing("kind");
      if (!top.seen_label) return missing("label");
      elements.push_back(std::move(top.element));
    }
    return true;
  }

  bool end_array() override {
    frames_.pop_back();
    return true;
  }

  // Keeps the library's own message; returning false stops the parse.
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& failure) override {
    error = failure.what();
    return false;
  }

 private:
  enum class Frame { Listing, Elements, Element, Skip };
  enum class Want { Listing, Elements, Element, Text, Target, Skip };
  struct Top {
    Frame frame = Frame::Skip;
    std::string key;
    Element element;
    bool seen_elements = false, seen_target = false, seen_id = false, seen_kind = false,
         seen_label = false, seen_value = false;
  };

  // What the value that comes next must be, from where the reader stands.
  Want expected() const {
    // Example trace: the top value must be the listing; after its key "elements" an array is
    // wanted, inside it element objects, and after "label" in an element a string. Every other
    // position is Skip, and its whole subtree is accepted.
    if (frames_.empty()) return Want::Listing;
    const Top& top = frames_.back();
    switch (top.frame) {
      case Frame::Listing:
        if (top.key == "elements") return Want::Elements;
        return top.key == "target" ? Want::Target : Want::Skip;
      case Frame::Elements:
        return Want::Element;
      case Frame::Element:
        return text_key(top.key) ? Want::Text : Want::Skip;
      case Frame::Skip:
        break;
    }
    return Want::Skip;
  }

  void push(Frame frame) {
    frames_.emplace_back();
    frames_.back().frame = frame;
  }

  static bool text_key(const std::string& key) {
    return key == "id" || key == "kind" || key == "label" || key == "value";
  }

  std::string* text_slot() {
    Top& top = frames_.back();
    if (top.key == "id") return &top.element.id;
    if (top.key == "kind") return &top.element.kind;
    if (top.key == "label") return &top.element.label;
    return &top.element.value;
  }

  // Null, booleans and numbers are allowed only inside values being skipped.
  bool scalar(const char* type) { return expected() == Want::Skip || mismatch(type); }

  bool mismatch(const char* type) {
    std::ostringstream text;
    text << "invalid type: " << type << ", expected ";
    // For example, "[]" as the whole input gives "invalid type: sequence, expected struct
    // Listing".
    switch (expected()) {
      case Want::Listing:
        describe_listing(text);
        break;
      case Want::Element:
        describe_element(text);
        break;
      case Want::Elements:
        text << "a sequence";
        break;
      default:
        text << "a string";
    }
    error = text.str();
    return false;
  }

  bool mark(bool& seen, const std::string& name) {
    if (seen) {
      error = "duplicate field `" + name + "`";
      return false;
    }
    seen = true;
    return true;
  }

  bool missing(const char* name) {
    error = std::string("missing field `") + name + "`";
    return false;
  }

  std::vector<Top> frames_;
};

}  // namespace

void describe_element(std::ostream& sink) { sink << "struct Element"; }
void describe_listing(std::ostream& sink) { sink << "struct Listing"; }

std::expected<std::vector<Element>, std::string> parse_elements(std::string_view output) {
  // The target is dropped; only the elements are kept.
  auto listing = parse_listing(output);
  if (!listing) return std::unexpected(std::move(listing.error()));
  return std::move(listing->elements);
}

std::expected<WindowListing, std::string> parse_listing(std::string_view output) {
  // The JSON library passes over a byte order mark; only white space may precede the value.
  if (output.starts_with("\xef\xbb\xbf"))
    return std::unexpected("byte order mark before the listing");
  // The JSON library ends its input at a NUL byte, which would let anything after one pass; no
  // NUL can stand anywhere in JSON text.
  if (output.find('\0') != std::string_view::npos)
    return std::unexpected("NUL byte in the listing");
  ListingReader reader;
  // Strict: only JSON white space may follow the one value.
  bool ok = nlohmann::json::sax_parse(output.begin(), output.end(), &reader,
                                      nlohmann::json::input_format_t::json, true);
  // Used when the parse stopped without the reader recording a reason.
  if (!ok) return std::unexpected(reader.error.empty() ? "malformed listing" : reader.error);
  WindowListing listing;
  listing.elements = std::move(reader.elements);
  listing.target = std::move(reader.target);
  return listing;
}

// Examples: "" gives "python3", "python3.12" is kept for PATH, and an absolute path is kept only
// if it names a regular, executable file, otherwise "python3".
std::string script_interpreter(const std::string& built) {
  // A bare name, such as the `python3` of a build that found none, is PATH's to find.
  if (built.empty()) return "python3";
  if (built.find('/') == std::string::npos) return built;
  struct stat file {};
  const bool runnable = ::stat(built.c_str(), &file) == 0 && S_ISREG(file.st_mode) &&
                        ::access(built.c_str(), X_OK) == 0;
  return runnable ? built : "python3";
}

std::string script_interpreter() { return script_interpreter(BRUMEAU_ACCESSIBILITY_PYTHON); }

std::expected<std::string, std::string> run_accessibility_script_within(
    std::string_view time_limit, std::span<const std::string_view> args) {
  return run_accessibility_script_using(script_interpreter(), time_limit, args);
}

std::expected<std::string, std::string> run_accessibility_script_using(
    std::string_view interpreter, std::string_view time_limit,
    std::span<const std::string_view> args) {
  SpawnOptions options;
  // "-" makes the interpreter read the script from standard input; the caller's arguments follow
  // it.
  options.argv = {"timeout", std::string(time_limit), std::string(interpreter), "-"};
  for (auto arg : args) options.argv.emplace_back(arg);
  options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = true;

  auto child = Child::spawn(options);
  if (!child) return std::unexpected("python3 introuvable : " + system_error_text(child.error()));

  // The script goes in while both outputs are read, so a chatty child cannot stall the write.
  std::string out, err;
  auto io = child->communicate(
      script_text(), [&](std::string_view s) { out.append(s); },
      [&](std::string_view s) { err.append(s); });
  if (!io) return std::unexpected(system_error_text(io.error()));
  auto status = child->wait();
  if (!status) return std::unexpected(system_error_text(status.error()));

  // A non-zero exit, including one caused by `timeout`, falls through to standard error. When
  // standard error has no meaningful line, the generic message is used.
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return lossy_utf8(out);
  if (auto line = last_meaningful_line(lossy_utf8(err))) return std::unexpected(std::move(*line));
  return std::unexpected(std::string(GENERIC_FAILURE));
}

std::expected<std::string, std::string> run_accessibility_script(
    std::span<const std::string_view> args) {
  return run_accessibility_script_within(SCRIPT_TIME_LIMIT, args);
}

std::expected<std::string, std::string> run_accessibility_script(
    std::initializer_list<std::string_view> args) {
  return run_accessibility_script(std::span<const std::string_view>(args.begin(), args.size()));
}

std::vector<Element> list_elements() { return list_window().elements; }

WindowListing list_window() { return list_window_using(script_interpreter(), SCRIPT_TIME_LIMIT); }

std::vector<Element> list_elements_using(std::string_view interpreter,
                                         std::string_view time_limit) {
  return list_window_using(interpreter, time_limit).elements;
}

// Every failure, of the run or of the parse, comes back as an empty listing with no reason.
WindowListing list_window_using(std::string_view interpreter, std::string_view time_limit) {
  const std::string_view args[] = {"list"};
  auto output = run_accessibility_script_using(interpreter, time_limit, args);
  if (!output) return {};
  auto listing = parse_listing(*output);
  if (!listing) return {};
  return std::move(*listing);
}

bool window_lost(std::string_view note) {
  // The first two notes match as prefixes, the third only exactly.
  return note.starts_with(WINDOW_GONE_NOTE) || note.starts_with(WINDOW_UNCLEAR_NOTE) ||
         note == WINDOW_UNKNOWN_NOTE;
}

}  // namespace brumeau
