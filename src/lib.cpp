#include "lib.h"

#include <cstdlib>
#include <cstdio>

namespace brumeau {

void run() {
  // The window, the page and the hooks arrive with the application shell.
  std::fputs("brumeau: not built yet\n", stderr);
  std::exit(1);
}

}  // namespace brumeau
