/*
 * The setup step succeeds at once and leaves the shell untouched.
 */
#include "tray.h"

namespace brumeau {

std::expected<void, std::string> setup_app(webshell::Shell&) { return {}; }

}  // namespace brumeau
