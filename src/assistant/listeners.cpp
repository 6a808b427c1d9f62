#include "assistant/listeners.h"

#include "assistant/consent.h"
#include "assistant/guide.h"
#include "assistant/question.h"

namespace brumeau {

dbus::Result<void> listen_ask(webshell::Shell& shell, ShellProxy proxy) {
  return listen_ask_within(shell, std::move(proxy), SCREENSHOT_TIMEOUT);
}

dbus::Result<void> listen_ask_within(webshell::Shell& shell, ShellProxy proxy,
                                     std::chrono::milliseconds screenshot_timeout) {
  return for_each_signal(proxy, "Ask", "(s)", [&](GVariant* body) {
    const gchar* text = nullptr;  // D-Bus strings hold no NUL
    g_variant_get(body, "(&s)", &text);
    handle_question(shell, proxy, text, false, screenshot_timeout);
  });
}

dbus::Result<void> listen_feedback(webshell::Shell& shell, ShellProxy proxy) {
  return for_each_signal(proxy, "Feedback", "(s)", [&](GVariant* body) {
    const gchar* text = nullptr;
    g_variant_get(body, "(&s)", &text);
    std::string value = text;
    if (value == "close") {
      GUIDE_GEN.fetch_add(1);
    } else if (value == "confirm" || value == "cancel") {
      answer_consent(value == "confirm");
    }
    (void)shell.emit("feedback", webshell::Json(value));
  });
}

}  // namespace brumeau
