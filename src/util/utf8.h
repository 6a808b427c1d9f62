#pragma once
// Text from outside programs, made valid UTF-8.
#include <string>
#include <string_view>

namespace brumeau {

// UTF-8 with every invalid sequence replaced by one U+FFFD: a lead byte with the continuation
// bytes that can still follow it counts as one sequence, so a character cut short gives one
// replacement, and a stray byte one of its own. NUL bytes are valid and carried over.
std::string lossy_utf8(std::string_view bytes);

}  // namespace brumeau
