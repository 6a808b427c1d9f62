/*
 * Reports the message through diag, then aborts the process at once.
 */
#include "webshell/panic.h"

#include <cstdlib>

#include "util/diag.h"

namespace brumeau {

void panic(std::string_view message) {
  diag(message);
  std::abort();
}

}  // namespace brumeau
