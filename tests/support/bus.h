#pragma once
// Private D-Bus buses and python3-dbusmock services for tests.
#include "util/process.h"

#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp.h"

namespace brumeau::test {

// A dbus-daemon of the test's own, listening on a unix socket in a temporary folder.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  // A connection of the test's own to this bus (registered, with a unique name).
  GDBusConnection* connection();
  // Another such connection, each call a new one, owned by the caller: a peer of its own, with a
  // unique name of its own, which can leave the bus by closing it.
  GDBusConnection* new_connection() const;
  // Waits until `name` has an owner on the bus (or not, with `owned` false).
  bool wait_for_name(const std::string& name, bool owned = true,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  // Ends the processes the daemon started that outlived it.
  void end_activated();
  TempDir dir_;
  std::string address_;
  std::optional<Child> daemon_;
  GDBusConnection* connection_ = nullptr;
};

// A python3-dbusmock service on a private bus, started from a template or a name/path/interface.
// The interpreter is Debian's /usr/bin/python3, which has the dbus bindings.
class DbusMock {
 public:
  // `args` are the dbusmock arguments after the bus choice, e.g.
  // {"--template", BRUMEAU_FAKES_DIR "/x.py"} or {"org.x", "/org/x", "org.x"}.
  // `system` makes the mock take the bus as its system bus.
  DbusMock(PrivateBus& bus, std::vector<std::string> args, bool system = false,
           std::string wait_name = "");
  ~DbusMock();
  DbusMock(const DbusMock&) = delete;
  DbusMock& operator=(const DbusMock&) = delete;

  void stop();
  bool running() const { return process_.has_value(); }

 private:
  PrivateBus& bus_;
  std::optional<Child> process_;
};

// A blocking call on `connection`; returns the reply or the error's message.
struct CallResult {
  GVariant* reply = nullptr;  // owned; null on error
  std::string error;
  ~CallResult();
  CallResult() = default;
  CallResult(CallResult&& o) noexcept : reply(o.reply), error(std::move(o.error)) {
    o.reply = nullptr;
  }
  CallResult& operator=(CallResult&&) = delete;
};
CallResult call_method(GDBusConnection* connection, const std::string& name,
                       const std::string& path, const std::string& interface,
                       const std::string& method, GVariant* args,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace brumeau::test
