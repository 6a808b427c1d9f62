#include "shell_bridge/listeners.h"

#include <future>
#include <mutex>

#include "guide.h"
#include "shell_bridge/consent.h"

namespace brumeau {

namespace {

bool has_type(GVariant* body, const char* type) {
  return g_variant_is_of_type(body, G_VARIANT_TYPE(type));
}

std::string bad_body(std::string_view signal, const char* expected, GVariant* body) {
  return dbus::wrong_signature_text("the signal " + std::string(signal), expected,
                                    g_variant_get_type_string(body));
}

void answer_consent(bool yes) {
  std::lock_guard lock(CONSENT_SLOT.mutex);
  std::optional<std::promise<bool>> sender = std::move(CONSENT_SLOT.sender);
  CONSENT_SLOT.sender.reset();
  if (!sender) return;
  try {
    sender->set_value(yes);
  } catch (const std::future_error&) {
    // The wait is gone; nobody is left to tell.
  }
}

}  // namespace

std::expected<void, std::string> emit_pointer(webshell::Shell& shell, std::int32_t x,
                                              std::int32_t y) {
  return shell.emit("pointer", webshell::Json::array({x, y}));
}

dbus::Result<void> listen_pointer(webshell::Shell& shell, ShellProxy proxy) {
  // Subscribe first, so that no move between the query and the subscription is missed.
  auto stream = proxy.subscribe("PointerMoved");
  if (!stream) return std::unexpected(stream.error());
  auto reply = proxy.call("GetPointer", nullptr, "(ii)");
  if (!reply) return std::unexpected(reply.error());
  std::int32_t x = 0, y = 0;
  g_variant_get(reply->get(), "(ii)", &x, &y);
  (void)emit_pointer(shell, x, y);
  while (auto signal = stream->next()) {
    GVariant* body = signal->body.get();
    if (!has_type(body, "(ii)")) return std::unexpected(bad_body("PointerMoved", "(ii)", body));
    g_variant_get(body, "(ii)", &x, &y);
    (void)emit_pointer(shell, x, y);
  }
  return {};
}

dbus::Result<void> listen_fullscreen(webshell::Shell& shell, ShellProxy proxy) {
  auto stream = proxy.subscribe("Fullscreen");
  if (!stream) return std::unexpected(stream.error());
  while (auto signal = stream->next()) {
    GVariant* body = signal->body.get();
    if (!has_type(body, "(b)")) return std::unexpected(bad_body("Fullscreen", "(b)", body));
    gboolean state = FALSE;
    g_variant_get(body, "(b)", &state);
    (void)shell.emit("fullscreen", webshell::Json(static_cast<bool>(state)));
  }
  return {};
}

dbus::Result<void> listen_feedback(webshell::Shell& shell, ShellProxy proxy) {
  auto stream = proxy.subscribe("Feedback");
  if (!stream) return std::unexpected(stream.error());
  while (auto signal = stream->next()) {
    GVariant* body = signal->body.get();
    if (!has_type(body, "(s)")) return std::unexpected(bad_body("Feedback", "(s)", body));
    const gchar* text = nullptr;
    g_variant_get(body, "(&s)", &text);
    std::string value = text;
    if (value == "close") {
      GUIDE_GEN.fetch_add(1);
    } else if (value == "confirm" || value == "cancel") {
      answer_consent(value == "confirm");
    }
    (void)shell.emit("feedback", webshell::Json(value));
  }
  return {};
}

}  // namespace brumeau
