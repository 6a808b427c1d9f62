#pragma once
// The setup step: run once on the main thread when the event loop is ready.
#include "webshell/shell.h"

#include <expected>
#include <string>

namespace brumeau {

std::expected<void, std::string> setup_app(webshell::Shell& shell);

}  // namespace brumeau
