#pragma once
// The extension's traffic on a session bus, as dbus-monitor prints it: method calls to
// org.corvane.Brumeau and the signals it sends, each with the connection that sent it.
#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/process.h"

namespace brumeau::test {

class BusWatch {
 public:
  // Watches the bus at `address`, writing what it sees to `log`.
  BusWatch(const std::string& address, const std::filesystem::path& log);
  ~BusWatch();
  BusWatch(const BusWatch&) = delete;
  BusWatch& operator=(const BusWatch&) = delete;

  struct Message {
    std::string kind;               // "method call" or "signal"
    std::string member;             // "FollowUp", "Screenshot", ...
    std::string sender;             // the sending connection's unique name, ":1.42"
    std::vector<std::string> args;  // each argument as printed ("int32 5", "string \"x\"")
  };
  std::vector<Message> messages() const;
  size_t count(const std::string& member) const;
  // The FollowUp calls so far that carry `label` (the empty label too).
  size_t follow_ups(const std::string& label) const;
  // The connections that sent `member` messages, from the `from`th such message on (counted from
  // 0), each once.
  std::vector<std::string> senders(const std::string& member, size_t from = 0) const;

  // Sends a marker signal on `connection` and waits until the log shows it: whatever reached the
  // bus before it is in the log then.
  bool flush(GDBusConnection* connection,
             std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  std::filesystem::path log_;
  std::optional<Child> monitor_;
  unsigned marks_ = 0;
};

}  // namespace brumeau::test
