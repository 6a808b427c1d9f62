/*
 * Runs the two blocking calls to the extension: a screenshot on a proxy the caller supplies, and a
 * monitor-geometry query on a process-wide session-bus connection held in SESSION_BUS. The first
 * query that finds the slot empty makes that connection, and each query then builds its own proxy
 * over it. Replies are unpacked straight into plain values without validation.
 */
#include "shell_bridge/capture.h"

namespace brumeau {

SessionBusSlot SESSION_BUS;

dbus::Connection SessionBusSlot::get() {
  std::lock_guard lock(mutex_);
  return connection_;
}

// Only the emptiness check and the store happen under the lock. A losing connection is closed
// after unlocking, so get() callers never wait on that close.
dbus::Connection SessionBusSlot::set_once(dbus::Connection connection) {
  std::unique_lock lock(mutex_);
  if (!connection_) {
    connection_ = std::move(connection);
    return connection_;
  }
  dbus::Connection stored = connection_;
  lock.unlock();
  // Another query got there first: ours is not needed.
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  return stored;
}

dbus::Result<Capture> take_screenshot(const ShellProxy& proxy, std::chrono::milliseconds timeout) {
  auto reply = proxy.call("Screenshot", nullptr, "(siiiiii)", timeout);
  if (!reply) return std::unexpected(reply.error());
  Capture capture;
  const gchar* path = nullptr;
  g_variant_get(reply->get(), "(&siiiiii)", &path, &capture.monitor[0], &capture.monitor[1],
                &capture.monitor[2], &capture.monitor[3], &capture.width, &capture.height);
  // The &s format borrows the string from the reply, so it is copied here while the reply still
  // lives.
  capture.path = path;
  return capture;
}

dbus::Result<std::array<std::int32_t, 4>> query_monitor_at(std::int32_t x, std::int32_t y,
                                                           std::chrono::milliseconds timeout) {
  dbus::Connection connection = SESSION_BUS.get();
  // Two first queries may both find the slot empty and both open a bus. set_once keeps whichever
  // was stored first, and both queries then use that one.
  if (!connection) {
    auto fresh = dbus::open_session_bus();
    if (!fresh) return std::unexpected(fresh.error());
    connection = SESSION_BUS.set_once(std::move(*fresh));
  }
  auto proxy = build_shell_proxy(std::move(connection));
  if (!proxy) return std::unexpected(proxy.error());
  auto reply = proxy->call("MonitorAt", g_variant_new("(ii)", x, y), "(iiii)", timeout);
  if (!reply) return std::unexpected(reply.error());
  std::array<std::int32_t, 4> geometry{};
  g_variant_get(reply->get(), "(iiii)", &geometry[0], &geometry[1], &geometry[2], &geometry[3]);
  return geometry;
}

}  // namespace brumeau
