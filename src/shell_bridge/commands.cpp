#include "shell_bridge/commands.h"

namespace brumeau {

bool dispatch_ipc_command(webshell::Shell&, const webshell::CommandCallPtr&) { return false; }

}  // namespace brumeau
