#include "util/diag.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace brumeau {

void diag(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 10);
  line += "brumeau: ";
  line += text;
  line += '\n';
  // Standard error is unbuffered and may be a pipe: a short write goes on from where it stopped.
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace brumeau
