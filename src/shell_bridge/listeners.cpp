/*
 * Two ShellListeners that relay the extension's signals to the page as events. Emit failures are
 * discarded, so a page that cannot take an event never ends a listener. Only D-Bus errors end one.
 */
#include "shell_bridge/listeners.h"

namespace brumeau {

std::expected<void, std::string> emit_pointer(webshell::Shell& shell, std::int32_t x,
                                              std::int32_t y) {
  return shell.emit("pointer", webshell::Json::array({x, y}));
}

dbus::Result<void> listen_pointer(webshell::Shell& shell, ShellProxy proxy) {
  // Asked once subscribed, so that no move between the query and the subscription is missed.
  auto first_position = [&]() -> dbus::Result<void> {
    // A failed GetPointer ends the pass before any PointerMoved is handled.
    auto reply = proxy.call("GetPointer", nullptr, "(ii)", SHELL_CALL_TIMEOUT);
    if (!reply) return std::unexpected(reply.error());
    std::int32_t x = 0, y = 0;
    g_variant_get(reply->get(), "(ii)", &x, &y);
    (void)emit_pointer(shell, x, y);
    return {};
  };
  return for_each_signal(
      proxy, "PointerMoved", "(ii)",
      [&](GVariant* body) {
        std::int32_t x = 0, y = 0;
        g_variant_get(body, "(ii)", &x, &y);
        (void)emit_pointer(shell, x, y);
      },
      first_position);
}

dbus::Result<void> listen_fullscreen(webshell::Shell& shell, ShellProxy proxy) {
  return for_each_signal(proxy, "Fullscreen", "(b)", [&](GVariant* body) {
    gboolean state = FALSE;
    // Any non-zero gboolean becomes true in the event.
    g_variant_get(body, "(b)", &state);
    (void)shell.emit("fullscreen", webshell::Json(static_cast<bool>(state)));
  });
}

}  // namespace brumeau
