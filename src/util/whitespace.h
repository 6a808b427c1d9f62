#pragma once
// Unicode white space (the White_Space property) in UTF-8 text, by whole characters.
#include <string>
#include <string_view>

namespace brumeau {

// The length in bytes of the white-space character that `text` starts with, 0 when there is none.
std::size_t leading_white_space(std::string_view text);
// The same for the character `text` ends with.
std::size_t trailing_white_space(std::string_view text);

// Removes leading and trailing white-space characters.
std::string_view trim_white_space(std::string_view text);

// Splits at every run of white space, drops the empty pieces and joins the rest with one " ".
std::string collapse_white_space(std::string_view text);

}  // namespace brumeau
