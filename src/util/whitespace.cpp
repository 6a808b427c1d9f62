/*
 * Finds Unicode white space in UTF-8 text one whole character at a time: tab through carriage
 * return and space as single bytes, and each WIDE_SPACES entry matched as a complete encoding.
 * trim_white_space and collapse_white_space move through the text only by the lengths that
 * leading_white_space and trailing_white_space return, so they never split a character.
 */
#include "util/whitespace.h"

namespace brumeau {
namespace {

// The multi-byte White_Space characters, UTF-8 encoded.
constexpr std::string_view WIDE_SPACES[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

bool ascii_space(char c) { return (c >= '\t' && c <= '\r') || c == ' '; }

}  // namespace

std::size_t leading_white_space(std::string_view text) {
  if (text.empty()) return 0;
  if (ascii_space(text.front())) return 1;
  for (std::string_view s : WIDE_SPACES)
    if (text.starts_with(s)) return s.size();
  return 0;
}
std::size_t trailing_white_space(std::string_view text) {
  if (text.empty()) return 0;
  if (ascii_space(text.back())) return 1;
  for (std::string_view s : WIDE_SPACES)
    if (text.ends_with(s)) return s.size();
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = leading_white_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_white_space(text)) text.remove_suffix(n);
  return text;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  bool pending_space = false;
  while (i < text.size()) {
    // A run of white space only sets pending_space, and only once something has been written, so a
    // leading run vanishes and a trailing run adds nothing: "  a \t b " gives "a b".
    if (std::size_t n = leading_white_space(text.substr(i))) {
      pending_space = !out.empty();
      i += n;
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += text[i++];
  }
  return out;
}

}  // namespace brumeau
