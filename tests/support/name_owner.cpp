/*
 * Serves a D-Bus object and owns a bus name for a test. start takes each step in order (connect,
 * parse the introspection XML, register its first interface, request the name) and on any failure
 * returns the error text, dropping the half-built owner so that its destructor frees what already
 * exists. Method calls reach the test's handler through on_method_call.
 */
#include "support/name_owner.h"

#include "dbus/dbus.h"

namespace brumeau::test {

std::expected<std::unique_ptr<NameOwner>, std::string> NameOwner::start(
    const std::string& address, const std::string& name, const std::string& path,
    const std::string& introspection, CallHandler on_call) {
  std::unique_ptr<NameOwner> owner(new NameOwner);
  owner->path_ = path;
  owner->on_call_ = std::move(on_call);
  GError* raw = nullptr;
  // Every step shares raw; the lambda takes the GError the failing step left there, or reports an
  // unknown error when it left none.
  auto failed = [&] {
    dbus::ErrorPtr error(raw);
    return std::unexpected(std::string(error ? error->message : "unknown error"));
  };
  owner->connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  if (owner->connection_ == nullptr) return failed();
  owner->node_ = g_dbus_node_info_new_for_xml(introspection.c_str(), &raw);
  if (owner->node_ == nullptr) return failed();
  // Only method calls are handled, with no property handlers; the owner is the user data, so each
  // call reaches it.
  static const GDBusInterfaceVTable vtable{&NameOwner::on_method_call, nullptr, nullptr, {}};
  guint id = g_dbus_connection_register_object(owner->connection_, path.c_str(),
                                               owner->node_->interfaces[0], &vtable, owner.get(),
                                               nullptr, &raw);
  if (id == 0) return failed();
  // Blocks for at most 5000 ms while the bus daemon answers.
  dbus::Variant reply(g_dbus_connection_call_sync(
      owner->connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw));
  if (!reply) return failed();
  guint32 answer = 0;
  g_variant_get(reply.get(), "(u)", &answer);
  // 1: the primary owner now.
  if (answer != 1) return std::unexpected("the name " + name + " is taken");
  return owner;
}

// Each handle is checked since a failed start leaves later ones unset; the connection is closed
// before the node info goes.
NameOwner::~NameOwner() {
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (node_ != nullptr) g_dbus_node_info_unref(node_);
}

bool NameOwner::emit(const char* member, GVariant* args) {
  return g_dbus_connection_emit_signal(connection_, nullptr, path_.c_str(),
                                       node_->interfaces[0]->name, member, args, nullptr);
}

void NameOwner::flush() { g_dbus_connection_flush_sync(connection_, nullptr, nullptr); }

// Forwards only the method name, its arguments and the invocation to on_call_; the sender, path
// and interface are dropped.
void NameOwner::on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* method, GVariant* args,
                               GDBusMethodInvocation* invocation, gpointer self) {
  static_cast<NameOwner*>(self)->on_call_(method, args, invocation);
}

}  // namespace brumeau::test
