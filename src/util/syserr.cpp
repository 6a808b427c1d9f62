#include "util/syserr.h"

#include <cstring>

namespace brumeau {

std::string system_error_text(int errnum) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be into the buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace brumeau
