#pragma once
// Voice: push-to-talk recording, transcription into a question, and spoken answers.
#include <string>

#include "shell_bridge/link.h"

namespace brumeau {

// Each Talk starts a recording, or stops the running one and asks its transcript as a spoken
// question on this thread.
dbus::Result<void> listen_talk(webshell::Shell& shell, ShellProxy proxy);

// Synthesises `text` and plays it; reports nothing. Runs on the caller's thread.
void speak(std::string text);

}  // namespace brumeau
