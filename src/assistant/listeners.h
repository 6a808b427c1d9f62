#pragma once
// The listeners that feed the assistant's flows: typed questions and the follow-up field's answers.
#include "shell_bridge/link.h"

namespace brumeau {

// Each Ask, untrimmed, through the question pipeline on this thread; the next Ask is read only
// once the question is done.
dbus::Result<void> listen_ask(webshell::Shell& shell, ShellProxy proxy);
// The same with the screenshot's time-out given (SCREENSHOT_TIMEOUT in listen_ask).
dbus::Result<void> listen_ask_within(webshell::Shell& shell, ShellProxy proxy,
                                     std::chrono::milliseconds screenshot_timeout);

// Feedback: "close" ends a guide run, "confirm"/"cancel" answer a waiting consent; every value
// goes on to the page as the event `feedback`.
dbus::Result<void> listen_feedback(webshell::Shell& shell, ShellProxy proxy);

}  // namespace brumeau
