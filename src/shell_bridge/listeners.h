#pragma once
// The listeners for the extension's pointer and full-screen signals.
#include <cstdint>

#include "shell_bridge/link.h"

namespace brumeau {

// Sends the page the event `pointer` with [x, y].
std::expected<void, std::string> emit_pointer(webshell::Shell& shell, std::int32_t x,
                                              std::int32_t y);

// GetPointer once after subscribing, then every PointerMoved, each as one `pointer` event.
dbus::Result<void> listen_pointer(webshell::Shell& shell, ShellProxy proxy);
// Every Fullscreen signal as the event `fullscreen`.
dbus::Result<void> listen_fullscreen(webshell::Shell& shell, ShellProxy proxy);

}  // namespace brumeau
