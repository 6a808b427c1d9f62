#pragma once
// The two blocking queries to the desktop-shell extension: a screenshot and a monitor's geometry.
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "shell_bridge/link.h"

namespace brumeau {

// A screenshot as the extension took it; nothing is validated or normalised.
struct Capture {
  std::string path;
  std::array<std::int32_t, 4> monitor{};  // x, y, width, height in screen pixels
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Calls Screenshot on the caller's proxy; the reply must be (siiiiii).
dbus::Result<Capture> take_screenshot(const ShellProxy& proxy,
                                      std::chrono::milliseconds timeout = SCREENSHOT_TIMEOUT);

// The monitor query's one session-bus connection, made by the first query that connects and kept
// for the rest of the process.
class SessionBusSlot {
 public:
  // The stored connection, or an empty one.
  dbus::Connection get();
  // Stores `connection` unless one is stored already; returns the stored one.
  dbus::Connection set_once(dbus::Connection connection);

 private:
  std::mutex mutex_;
  dbus::Connection connection_;
};
extern SessionBusSlot SESSION_BUS;

// x, y, width and height of the monitor under (x, y), through SESSION_BUS.
dbus::Result<std::array<std::int32_t, 4>> query_monitor_at(
    std::int32_t x, std::int32_t y, std::chrono::milliseconds timeout = SHELL_CALL_TIMEOUT);

}  // namespace brumeau
