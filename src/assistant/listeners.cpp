#include "assistant/listeners.h"

#include <memory>

#include "assistant/consent.h"
#include "assistant/guide.h"
#include "assistant/question.h"
#include "assistant/work_line.h"

namespace brumeau {

dbus::Result<void> listen_ask(webshell::Shell& shell, ShellProxy proxy) {
  return listen_ask_within(shell, std::move(proxy), SCREENSHOT_TIMEOUT);
}

dbus::Result<void> listen_ask_within(webshell::Shell& shell, ShellProxy proxy,
                                     std::chrono::milliseconds screenshot_timeout) {
  // The questions are answered on the line's thread, so that this one hears the next Ask at once:
  // a new question ends the wait for consent of the one before.
  auto link = std::make_shared<const ShellProxy>(std::move(proxy));
  auto result = for_each_signal(*link, "Ask", "(s)", [&](GVariant* body) {
    const gchar* text = nullptr;  // D-Bus strings hold no NUL
    g_variant_get(body, "(&s)", &text);
    std::string question = text;
    const std::uint64_t number = hear_question();
    auto answer = [&shell, link, question, number, screenshot_timeout] {
      handle_question(shell, *link, question, false, number, screenshot_timeout);
    };
    if (!question_line().push(link.get(), answer, "question")) answer();
  });
  // What has not begun goes with the link it came by; the one being answered is finished.
  question_line().leave(link.get());
  return result;
}

dbus::Result<void> listen_feedback(webshell::Shell& shell, ShellProxy proxy) {
  return for_each_signal(proxy, "Feedback", "(s)", [&](GVariant* body) {
    const gchar* text = nullptr;
    g_variant_get(body, "(&s)", &text);
    std::string value = text;
    if (value == "close") GUIDE_GEN.fetch_add(1);
    consent_feedback(value);
    (void)shell.emit("feedback", webshell::Json(value));
  });
}

dbus::Result<void> listen_shell_presence(webshell::Shell&, ShellProxy proxy) {
  auto owners = proxy.watch_name_owner();
  if (!owners) return std::unexpected(owners.error());
  while (auto change = owners->next()) {
    const gchar* name = nullptr;
    const gchar* old_owner = nullptr;
    const gchar* new_owner = nullptr;
    if (!g_variant_is_of_type(change->body.get(), G_VARIANT_TYPE("(sss)"))) continue;
    g_variant_get(change->body.get(), "(&s&s&s)", &name, &old_owner, &new_owner);
    // The extension that showed the row has gone, whether another took its name or none did.
    if (*old_owner != '\0') consent_shell_left();
  }
  return {};
}

}  // namespace brumeau
