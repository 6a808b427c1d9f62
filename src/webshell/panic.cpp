#include "webshell/panic.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace brumeau {

void panic(std::string_view message) {
  // One write, so the line is not interleaved with other threads' output; no stdio buffering.
  std::string line = "brumeau: " + std::string(message) + "\n";
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n <= 0) break;
    data += n;
    left -= static_cast<size_t>(n);
  }
  std::abort();
}

}  // namespace brumeau
