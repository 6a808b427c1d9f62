#pragma once
// Text from outside programs, checked or made valid UTF-8.
#include <string>
#include <string_view>

namespace brumeau {

// UTF-8 with every invalid sequence replaced by one U+FFFD: a lead byte with the continuation
// bytes that can still follow it counts as one sequence, so a character cut short gives one
// replacement, and a stray byte one of its own. NUL bytes are valid and carried over.
std::string lossy_utf8(std::string_view bytes);

// Whether the bytes are UTF-8 throughout, by the same rules. NUL bytes are valid, unlike for
// g_utf8_validate given a length.
bool valid_utf8(std::string_view bytes);

}  // namespace brumeau
