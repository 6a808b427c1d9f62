#pragma once
// A panic: for failures the program treats as impossible. One line on standard error, then abort:
// nothing is unwound and no clean-up runs.
#include <string_view>

namespace brumeau {

[[noreturn]] void panic(std::string_view message);

}  // namespace brumeau
