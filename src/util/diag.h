#pragma once
// Diagnostics: each one line on standard error, "brumeau: " and the text, written whole in one
// write so that lines from two threads never interleave; no stdio buffer is involved.
#include <string_view>

namespace brumeau {

// Writes "brumeau: <text>\n".
void diag(std::string_view text);

}  // namespace brumeau
