#include "assistant/voice.h"

namespace brumeau {

dbus::Result<void> listen_talk(webshell::Shell&, ShellProxy proxy) {
  // Recording comes with voice input; until then the Talk signals are only drained.
  auto stream = proxy.subscribe("Talk");
  if (!stream) return std::unexpected(stream.error());
  while (stream->next()) {
  }
  return {};
}

void speak(std::string) {}

}  // namespace brumeau
