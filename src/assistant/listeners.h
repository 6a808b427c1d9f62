#pragma once
// The listeners that feed the assistant's flows: typed questions and the follow-up field's answers.
#include "shell_bridge/link.h"

namespace brumeau {

// Each Ask, untrimmed, through the question pipeline, one at a time and in order with the spoken
// questions on the question line's thread; each Ask is heard as it comes, so that it ends a wait
// for consent at once.
dbus::Result<void> listen_ask(webshell::Shell& shell, ShellProxy proxy);
// The same with the screenshot's time-out given (SCREENSHOT_TIMEOUT in listen_ask).
dbus::Result<void> listen_ask_within(webshell::Shell& shell, ShellProxy proxy,
                                     std::chrono::milliseconds screenshot_timeout);

// Feedback: "close" ends a guide run; each value is told to the consent whose row is shown;
// every value goes on to the page as the event `feedback`.
dbus::Result<void> listen_feedback(webshell::Shell& shell, ShellProxy proxy);

// The extension's comings and goings on the bus: when the one that owned the name leaves, a
// consent row it showed is gone with it.
dbus::Result<void> listen_shell_presence(webshell::Shell& shell, ShellProxy proxy);

}  // namespace brumeau
