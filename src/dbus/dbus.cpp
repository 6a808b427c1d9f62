/*
 * Wraps GDBus for blocking method calls, property reads and signal streams on the session or
 * system bus. A Connection holds one reference to a GDBusConnection and records the thread's
 * default main context at open time. A Proxy binds a connection to one name, object path and
 * interface, and every call goes through call_on, which checks the reply's signature.
 * Subscriptions queue signals in an Inbox that SignalStream::next drains while iterating its
 * context, woken by a signal, its stop token, the connection's close, or a periodic tick.
 * PropertyStream reads PropertiesChanged bodies from such a stream.
 */
#include "dbus/dbus.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "util/paths.h"

namespace brumeau::dbus {

namespace {

constexpr const char* DEFAULT_SYSTEM_BUS = "unix:path=/var/run/dbus/system_bus_socket";
// How often a waiting stream looks at its connection when the close cannot reach it as an event:
// GDBus tells the context the connection was made in about a close, and a stream iterating
// another context, which nobody may iterate, could otherwise wait for ever.
constexpr guint CLOSE_CHECK_MS = 100;

// The context that was the thread's default when a connection was made, which GDBus tells about
// the connection's close.
GQuark made_in_quark() {
  static const GQuark quark = g_quark_from_static_string("brumeau-dbus-made-in");
  return quark;
}

std::string type_string(GVariant* v) { return v == nullptr ? "()" : g_variant_get_type_string(v); }

// GDBus takes G_MAXINT as "no time-out" and a negative value as its own default of 25 s.
int timeout_msec(std::chrono::milliseconds timeout) {
  // Zero or negative time-outs become 1 ms and anything above G_MAXINT means no time-out, so
  // GDBus's own default is never used: 0 ms gives 1 and 30 s gives 30000.
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 1, G_MAXINT));
}

// One blocking call that waits for its reply up to `timeout`; an error reply reads
// "<name>: <message>".
Result<Variant> call_on(const Connection& connection, const std::string& name,
                        const std::string& path, std::string_view interface,
                        std::string_view method, GVariant* args, const char* reply_type,
                        std::chrono::milliseconds timeout) {
  Variant owned_args = args != nullptr ? adopt_variant(args) : nullptr;
  if (!connection) return std::unexpected(std::string("no D-Bus connection"));
  util::GPtr<GDBusMessage> message(g_dbus_message_new_method_call(
      name.c_str(), path.c_str(), std::string(interface).c_str(), std::string(method).c_str()));
  // A null args leaves the message without a body.
  if (owned_args) g_dbus_message_set_body(message.get(), owned_args.get());
  GError* raw = nullptr;
  util::GPtr<GDBusMessage> reply(g_dbus_connection_send_message_with_reply_sync(
      connection.get(), message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, timeout_msec(timeout),
      nullptr, nullptr, &raw));
  ErrorPtr error(raw);
  if (!reply) return std::unexpected(error_text(error.get()));
  GVariant* body = g_dbus_message_get_body(reply.get());
  // An error reply reads "<error name>: <first string argument>", with "no details" when that
  // argument is empty or not a string, and the generic Failed name when the reply names none.
  if (g_dbus_message_get_message_type(reply.get()) == G_DBUS_MESSAGE_TYPE_ERROR) {
    const char* error_name = g_dbus_message_get_error_name(reply.get());
    std::string text = error_name != nullptr ? error_name : "org.freedesktop.DBus.Error.Failed";
    const char* detail = nullptr;
    if (body != nullptr && g_variant_n_children(body) > 0) {
      Variant first(g_variant_get_child_value(body, 0));
      if (g_variant_is_of_type(first.get(), G_VARIANT_TYPE_STRING)) {
        detail = g_variant_get_string(first.get(), nullptr);
        return std::unexpected(text + ": " +
                               (*detail != '\0' ? std::string(detail) : "no details"));
      }
    }
    return std::unexpected(text + ": no details");
  }
  // A missing body counts as "()", so a void method matches reply_type "()"; any other mismatch
  // names both signatures.
  if (type_string(body) != reply_type) {
    return std::unexpected(
        wrong_signature_text("the reply to " + std::string(method), reply_type, type_string(body)));
  }
  // A reply with no body still returns an empty tuple, never a null Variant.
  if (body == nullptr) return adopt_variant(g_variant_new_tuple(nullptr, 0));
  // The body belongs to the reply message, so a reference of its own is taken before the message
  // is freed.
  return Variant(g_variant_ref(body));
}

}  // namespace

std::string error_text(const GError* error) {
  if (error == nullptr) return "unknown D-Bus error";
  // Remote errors read "<remote error name>: <message>"; the prefix is stripped on a copy because
  // error is const.
  if (g_dbus_error_is_remote_error(error)) {
    util::GPtr<gchar> remote(g_dbus_error_get_remote_error(error));
    ErrorPtr copy(g_error_copy(error));
    g_dbus_error_strip_remote_error(copy.get());
    return std::string(remote.get()) + ": " +
           (copy->message[0] != '\0' ? std::string(copy->message) : "no details");
  }
  return error->message != nullptr ? error->message : "unknown D-Bus error";
}

std::string wrong_signature_text(std::string_view what, std::string_view expected,
                                 std::string_view got) {
  return std::string(what) + " has the signature " + std::string(got) + " where " +
         std::string(expected) + " was expected";
}

// --- Connection

Connection::Connection(const Connection& other) : connection_(other.connection_) {
  // Copies share the GDBusConnection, each holding its own reference.
  if (connection_ != nullptr) g_object_ref(connection_);
}

Connection& Connection::operator=(const Connection& other) {
  if (this != &other) {
    // Copy-and-swap: the old pointer ends up in copy and is released by its destructor.
    Connection copy(other);
    std::swap(connection_, copy.connection_);
  }
  return *this;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (connection_ != nullptr) g_object_unref(connection_);
    connection_ = other.connection_;
    other.connection_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  if (connection_ != nullptr) g_object_unref(connection_);
}

bool Connection::closed() const {
  // A moved-from or never-opened Connection counts as closed.
  return connection_ == nullptr || g_dbus_connection_is_closed(connection_);
}

std::string Connection::unique_name() const {
  const char* name =
      connection_ != nullptr ? g_dbus_connection_get_unique_name(connection_) : nullptr;
  return name != nullptr ? name : "";
}

Result<Connection> open_bus_at(const std::string& address) {
  GError* raw = nullptr;
  // The flags authenticate as a client and register with the bus, so the connection gets a unique
  // name.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  ErrorPtr error(raw);
  if (connection == nullptr) return std::unexpected(error_text(error.get()));
  // A close of this connection must not end the process.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  // The thread's default context at open time is stored on the connection with a reference that is
  // released along with it; close_told_to compares against it.
  g_object_set_qdata_full(G_OBJECT(connection), made_in_quark(),
                          g_main_context_ref_thread_default(),
                          reinterpret_cast<GDestroyNotify>(&g_main_context_unref));
  return Connection(connection);
}

Result<std::string> session_bus_address() {
  GError* raw = nullptr;
  util::GPtr<gchar> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  ErrorPtr error(raw);
  if (!address) return std::unexpected(error_text(error.get()));
  return std::string(address.get());
}

Result<Connection> open_session_bus() {
  auto address = session_bus_address();
  if (!address) return std::unexpected(address.error());
  return open_bus_at(*address);
}

std::string system_bus_address() {
  std::string address;
  // DBUS_SYSTEM_BUS_ADDRESS overrides the standard socket path when env_utf8 accepts it.
  return env_utf8("DBUS_SYSTEM_BUS_ADDRESS", address) ? address : DEFAULT_SYSTEM_BUS;
}

Result<Connection> open_system_bus() { return open_bus_at(system_bus_address()); }

// --- ThreadContext

ThreadContext::ThreadContext() : context_(g_main_context_new()) {
  // The new context stays this thread's default until destruction, so the object must be destroyed
  // on the thread that made it.
  g_main_context_push_thread_default(context_);
}

ThreadContext::~ThreadContext() {
  // Let pending callbacks release what they hold before the context goes.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

// --- SignalStream

namespace {

// Shared between the stream's State and the subscription's user data, so a signal dispatched after
// the State is gone still has a queue to land in.
struct Inbox {
  std::deque<Signal> queue;
};

void on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, gpointer user_data) {
  // user_data is a heap-allocated shared_ptr that belongs to the subscription and is deleted by
  // free_inbox.
  auto& inbox = *static_cast<std::shared_ptr<Inbox>*>(user_data);
  Signal signal;
  signal.sender = sender != nullptr ? sender : "";
  // A signal without parameters gets an empty tuple, so a body is never null.
  signal.body = parameters != nullptr ? Variant(g_variant_ref(parameters))
                                      : adopt_variant(g_variant_new_tuple(nullptr, 0));
  inbox->queue.push_back(std::move(signal));
}

void free_inbox(gpointer user_data) { delete static_cast<std::shared_ptr<Inbox>*>(user_data); }

// Only wakes the iteration; returning CONTINUE keeps the tick firing every CLOSE_CHECK_MS.
gboolean on_tick(gpointer) { return G_SOURCE_CONTINUE; }

// The connection's close, heard in whichever context it was made in, wakes the stream's.
void on_closed(GDBusConnection*, gboolean, GError*, gpointer context) {
  g_main_context_wakeup(static_cast<GMainContext*>(context));
}

void unref_context(gpointer context, GClosure*) {
  g_main_context_unref(static_cast<GMainContext*>(context));
}

// Whether the connection's close is told to `context`, so that iterating it sees the close.
bool close_told_to(const Connection& connection, GMainContext* context) {
  auto* made_in =
      static_cast<GMainContext*>(g_object_get_qdata(G_OBJECT(connection.get()), made_in_quark()));
  return made_in == context;
}

}  // namespace

struct SignalStream::State {
  State(Connection c, GMainContext* ctx, std::stop_token token)
      : connection(std::move(c)),
        context(g_main_context_ref(ctx)),
        inbox(std::make_shared<Inbox>()),
        stop(std::move(token)) {
    // A stop request wakes the context, so a blocking iteration in next() returns and sees the
    // stop.
    wake.emplace(stop, [ctx] { g_main_context_wakeup(ctx); });
  }
  ~State() {
    // First, so that a stop arriving now cannot wake a context that is going away.
    wake.reset();
    // The handler and subscription are removed before the context is drained, so no new callback
    // is queued into it.
    if (closed_handler != 0) g_signal_handler_disconnect(connection.get(), closed_handler);
    if (subscription != 0) g_dbus_connection_signal_unsubscribe(connection.get(), subscription);
    // GDBus frees the subscription's data from an idle in its context: a context of the stream's
    // own is iterated here, since nobody else will.
    if (owns_context) {
      while (g_main_context_iteration(context, FALSE)) {
      }
    }
    // The tick is destroyed before the context reference is dropped.
    if (tick != nullptr) {
      g_source_destroy(tick);
      g_source_unref(tick);
    }
    g_main_context_unref(context);
  }
  Connection connection;
  GMainContext* context;
  std::shared_ptr<Inbox> inbox;
  std::stop_token stop;
  std::optional<std::stop_callback<std::function<void()>>> wake;
  guint subscription = 0;
  gulong closed_handler = 0;
  GSource* tick = nullptr;  // only where the close cannot reach the stream's context
  bool owns_context = false;
};

SignalStream::SignalStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
SignalStream::SignalStream(SignalStream&& other) noexcept = default;
SignalStream::~SignalStream() = default;

// Returns nullopt once stop is requested, or once the connection has closed and every signal
// received before the close has been handed out; a moved-from stream returns nullopt at once.
std::optional<Signal> SignalStream::next() {
  if (!state_) return std::nullopt;
  auto& queue = state_->inbox->queue;
  for (;;) {
    // Queued signals are handed out before the stop is checked, so signals already received are
    // still delivered after a stop.
    if (!queue.empty()) {
      Signal signal = std::move(queue.front());
      queue.pop_front();
      return signal;
    }
    if (state_->stop.stop_requested()) return std::nullopt;
    if (state_->connection.closed()) {
      // Signals that came in before the close still count.
      while (g_main_context_iteration(state_->context, FALSE)) {
      }
      if (queue.empty()) return std::nullopt;
      continue;
    }
    // Blocks until some source dispatches or the context is woken by the stop callback, the close
    // handler or the tick.
    g_main_context_iteration(state_->context, TRUE);
  }
}

std::optional<Result<PropertyChange>> PropertyStream::next() {
  auto signal = signals_.next();
  if (!signal) return std::nullopt;
  GVariant* body = signal->body.get();
  // A wrong body is an error for that one signal only; the stream itself goes on.
  if (!g_variant_is_of_type(body, G_VARIANT_TYPE("(sa{sv}as)"))) {
    return std::unexpected(
        wrong_signature_text("PropertiesChanged", "(sa{sv}as)", g_variant_get_type_string(body)));
  }
  PropertyChange change;
  // Child 1 is the dictionary of changed values; child 2 lists the properties that changed without
  // a value.
  change.changed = Variant(g_variant_get_child_value(body, 1));
  Variant invalidated(g_variant_get_child_value(body, 2));
  GVariantIter iter;
  g_variant_iter_init(&iter, invalidated.get());
  const gchar* name = nullptr;
  while (g_variant_iter_next(&iter, "&s", &name)) change.invalidated.emplace_back(name);
  return change;
}

// --- Proxy

Proxy::Proxy(Connection connection, std::string name, std::string path, std::string interface)
    : connection_(std::move(connection)),
      name_(std::move(name)),
      path_(std::move(path)),
      interface_(std::move(interface)) {}

Result<Variant> Proxy::call(std::string_view method, GVariant* args, const char* reply_type,
                            std::chrono::milliseconds timeout) const {
  return call_on(connection_, name_, path_, interface_, method, args, reply_type, timeout);
}

Result<void> Proxy::call_void(std::string_view method, GVariant* args,
                              std::chrono::milliseconds timeout) const {
  // A reply that carries any value fails the "()" signature check in call_on.
  auto reply = call(method, args, "()", timeout);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

Result<SignalStream> Proxy::subscribe(std::string_view member) const {
  return subscribe_full(name_.c_str(), path_.c_str(), interface_, member, nullptr);
}

// arg0 set to the watched name narrows NameOwnerChanged to that one name.
Result<SignalStream> Proxy::watch_name_owner() const {
  return subscribe_full("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "NameOwnerChanged", name_.c_str());
}

Result<SignalStream> Proxy::subscribe_full(const char* sender, const char* path,
                                           std::string_view interface, std::string_view member,
                                           const char* arg0) const {
  if (connection_.closed()) return std::unexpected(std::string("the D-Bus connection is closed"));
  // Callbacks run in the thread's default context; a thread without one gets a context of the
  // stream's own, which only this stream iterates.
  GMainContext* current = g_main_context_get_thread_default();
  // own is created only when the thread has no pushed default context.
  GMainContext* own = current == nullptr ? g_main_context_new() : nullptr;
  GMainContext* context = current != nullptr ? current : own;
  // Pushing own makes GDBus bind the subscription's callbacks to it; it is popped once the
  // subscription is made.
  if (own != nullptr) g_main_context_push_thread_default(own);
  auto state = std::make_unique<SignalStream::State>(connection_, context, stop_);
  if (own != nullptr) g_main_context_unref(own);  // the state holds its own reference
  state->owns_context = own != nullptr;
  // The well-known name as sender: GDBus then delivers only what the name's current owner sends.
  state->subscription = g_dbus_connection_signal_subscribe(
      connection_.get(), sender, std::string(interface).c_str(), std::string(member).c_str(), path,
      arg0, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, new std::shared_ptr<Inbox>(state->inbox),
      free_inbox);
  if (own != nullptr) g_main_context_pop_thread_default(own);
  // A stream waits on events only: a signal, its stop and the connection's close each wake it.
  state->closed_handler = g_signal_connect_data(connection_.get(), "closed", G_CALLBACK(on_closed),
                                                g_main_context_ref(context), &unref_context,
                                                static_cast<GConnectFlags>(0));
  // A connection made in another context would only wake that context on close, so a
  // CLOSE_CHECK_MS tick keeps this one iterating and next() rechecks closed().
  if (!close_told_to(connection_, context)) {
    state->tick = g_timeout_source_new(CLOSE_CHECK_MS);
    g_source_set_callback(state->tick, on_tick, nullptr, nullptr);
    g_source_attach(state->tick, context);
  }
  return SignalStream(std::move(state));
}

Result<Variant> Proxy::get_property(std::string_view property,
                                    std::chrono::milliseconds timeout) const {
  // Properties.Get takes (interface, property) and replies (v); the value is unwrapped from its
  // variant box.
  auto reply = call_on(connection_, name_, path_, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", interface_.c_str(), std::string(property).c_str()),
                       "(v)", timeout);
  if (!reply) return std::unexpected(reply.error());
  Variant boxed(g_variant_get_child_value(reply->get(), 0));
  return Variant(g_variant_get_variant(boxed.get()));
}

Result<PropertyStream> Proxy::watch_properties() const {
  // arg0 set to the proxy's interface keeps only the PropertiesChanged signals about that
  // interface.
  auto stream = subscribe_full(name_.c_str(), path_.c_str(), "org.freedesktop.DBus.Properties",
                               "PropertiesChanged", interface_.c_str());
  if (!stream) return std::unexpected(stream.error());
  return PropertyStream(std::move(*stream));
}

}  // namespace brumeau::dbus
