#pragma once
// Start-up: the built-in configuration and the program's hooks into the application shell.

namespace brumeau {

// Builds the shell, registers the command handler and the setup step, and runs the event loop.
// Does not return: the process ends inside it.
[[noreturn]] void run();

}  // namespace brumeau
