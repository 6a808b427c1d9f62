#pragma once
// The commands the overlay page invokes.
#include "webshell/shell.h"

namespace brumeau {

// Handles `place`, `monitor_at`, `follow_up` and `power_saver`, answering each through the call's
// reply; returns false, without replying, for any other name.
bool dispatch_ipc_command(webshell::Shell& shell, const webshell::CommandCallPtr& call);

}  // namespace brumeau
