#pragma once
#include <string>

namespace brumeau {

// The system's description of an errno value followed by " (os error N)", as shown to the user.
std::string system_error_text(int errnum);

}  // namespace brumeau
