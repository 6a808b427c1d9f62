#pragma once
// A small RAII layer over GDBus: connections of our own, strict blocking calls, signal and
// property-change streams, and the error texts the user sees.
//
// Every caller opens its own connection (never the process-shared one of g_bus_get_sync) so that
// one broken link cannot take the others down with it.
#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/glib_ptr.h"

namespace brumeau::dbus {

// Failures carry the ready-to-show text of the error.
template <typename T>
using Result = std::expected<T, std::string>;

// An owned (sunk) GVariant, and the owned GError, as everywhere in the program.
using Variant = util::GPtr<GVariant>;
using ErrorPtr = util::GPtr<GError>;
using util::adopt_variant;

// The text of a GDBus error: an error reply reads "<error name>: <message>", or
// "<error name>: no details" when it carries no message; any other error is its message.
std::string error_text(const GError* error);

// A counted reference to a GDBusConnection.
class Connection {
 public:
  Connection() = default;
  // Takes over one reference to `connection` (which may be null).
  explicit Connection(GDBusConnection* connection) : connection_(connection) {}
  Connection(const Connection& other);
  Connection& operator=(const Connection& other);
  Connection(Connection&& other) noexcept : connection_(other.connection_) {
    other.connection_ = nullptr;
  }
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  GDBusConnection* get() const { return connection_; }
  explicit operator bool() const { return connection_ != nullptr; }
  bool closed() const;
  // The bus's name for this connection, e.g. ":1.42".
  std::string unique_name() const;

 private:
  GDBusConnection* connection_ = nullptr;
};

// A new, private connection to the session bus, at the usual session-bus address.
Result<Connection> open_session_bus();
// A new, private connection to the system bus: DBUS_SYSTEM_BUS_ADDRESS when set and UTF-8,
// otherwise "unix:path=/var/run/dbus/system_bus_socket".
Result<Connection> open_system_bus();
// A new connection to the message bus at `address`.
Result<Connection> open_bus_at(const std::string& address);

// The address open_session_bus connects to, as GDBus finds it for the session.
Result<std::string> session_bus_address();
// The address open_system_bus connects to.
std::string system_bus_address();

// Pushes a fresh GMainContext as the calling thread's default for the object's life. Signal
// callbacks run in the context that was the thread default when they subscribed, so a thread
// that listens pushes its own before it connects and subscribes, and iterates it.
class ThreadContext {
 public:
  ThreadContext();
  ~ThreadContext();
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;
  GMainContext* get() const { return context_; }

 private:
  GMainContext* context_;
};

// One received signal.
struct Signal {
  std::string sender;  // the sender's unique name
  Variant body;        // never null; "()" for an empty body
};

// The signals of one subscription, taken in the order they arrived. The stream ends when the
// connection closes or when the stop token (if any) is triggered.
class SignalStream {
 public:
  ~SignalStream();
  SignalStream(SignalStream&& other) noexcept;
  SignalStream& operator=(SignalStream&&) = delete;
  SignalStream(const SignalStream&) = delete;

  // Blocks until the next signal; nullopt when the stream has ended.
  std::optional<Signal> next();

 private:
  friend class Proxy;
  struct State;
  explicit SignalStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// One PropertiesChanged notification of the watched interface.
struct PropertyChange {
  Variant changed;  // a{sv}
  std::vector<std::string> invalidated;
};

// The PropertiesChanged signals of one object and interface.
class PropertyStream {
 public:
  explicit PropertyStream(SignalStream signals) : signals_(std::move(signals)) {}
  // Blocks until the next change; nullopt when the stream has ended; an error when a body does
  // not have the signature (sa{sv}as).
  std::optional<Result<PropertyChange>> next();

 private:
  SignalStream signals_;
};

// A call given this waits for its reply for as long as it takes.
inline constexpr std::chrono::milliseconds NO_CALL_TIMEOUT{G_MAXINT};

// A blocking proxy for one object and interface of one bus name, on one connection, which it
// keeps alive. Each call waits for its reply up to the time-out it is given (then fails with the
// client's time-out error) and accepts only a reply of exactly the expected signature. Signals
// are taken only from the current owner of the name.
class Proxy {
 public:
  Proxy(Connection connection, std::string name, std::string path, std::string interface);
  Proxy(Proxy&&) noexcept = default;
  Proxy& operator=(Proxy&&) noexcept = default;
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Calls `method` with `args` (a tuple, or null for an empty body; a floating reference is
  // consumed) and returns the reply, which must have the type `reply_type` (e.g. "(ii)", "()").
  Result<Variant> call(std::string_view method, GVariant* args, const char* reply_type,
                       std::chrono::milliseconds timeout) const;
  // The same for methods that reply with an empty body.
  Result<void> call_void(std::string_view method, GVariant* args,
                         std::chrono::milliseconds timeout) const;

  // Subscribes to the interface's signal `member`, from the name's owner only.
  Result<SignalStream> subscribe(std::string_view member) const;

  // The bus's NameOwnerChanged signals for the proxy's name: body (sss), the name, its old owner
  // and its new owner (each empty when there is none).
  Result<SignalStream> watch_name_owner() const;

  // org.freedesktop.DBus.Properties on the proxy's object and interface.
  // The value inside the "v".
  Result<Variant> get_property(std::string_view property, std::chrono::milliseconds timeout) const;
  Result<PropertyStream> watch_properties() const;

  const Connection& connection() const { return connection_; }
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  const std::string& interface() const { return interface_; }

  // Streams subscribed from now on end when `stop` is triggered (tests stop their links this way).
  void set_stop_token(std::stop_token stop) { stop_ = std::move(stop); }
  const std::stop_token& stop_token() const { return stop_; }

 private:
  Result<SignalStream> subscribe_full(const char* sender, const char* path,
                                      std::string_view interface, std::string_view member,
                                      const char* arg0) const;
  Connection connection_;
  std::string name_;
  std::string path_;
  std::string interface_;
  std::stop_token stop_;
};

// The error text for a body of signature `got` where `expected` was required.
std::string wrong_signature_text(std::string_view what, std::string_view expected,
                                 std::string_view got);

}  // namespace brumeau::dbus
