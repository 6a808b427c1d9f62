#include "shell_bridge/listeners.h"

namespace brumeau {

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
    if (auto bad = check_signal_body("PointerMoved", "(ii)", body); !bad) return bad;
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
    if (auto bad = check_signal_body("Fullscreen", "(b)", body); !bad) return bad;
    gboolean state = FALSE;
    g_variant_get(body, "(b)", &state);
    (void)shell.emit("fullscreen", webshell::Json(static_cast<bool>(state)));
  }
  return {};
}

}  // namespace brumeau
