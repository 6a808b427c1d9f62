#include "standin.h"

#include <X11/keysym.h>

#include <cstdio>

#include "dbus/dbus.h"
#include "shell_interface_xml.h"
#include "util/paths.h"

namespace brumeau::x11shell {
namespace {

// Error names sent back to callers: NoWindow comes from place, NoMonitor from monitor_at, and
// Failed from a failed pointer query or capture.
constexpr const char* ERROR_NO_WINDOW = "org.corvane.Brumeau.Error.NoWindow";
constexpr const char* ERROR_NO_MONITOR = "org.corvane.Brumeau.Error.NoMonitor";
constexpr const char* ERROR_FAILED = "org.corvane.Brumeau.Error.Failed";

void log_line(const std::string& text) {
  std::fprintf(stderr, "brumeau-shell-x11: %s\n", text.c_str());
}

}  // namespace

// Asking again for the caller already watched keeps the existing watch: two OpenPrompt calls from
// ":1.5" leave one watch, while a call from ":1.7" drops it for a new one. A null connection or
// caller leaves nothing watched.
void CallerWatch::follow(GDBusConnection* connection, const char* caller) {
  if (caller != nullptr && watch_ != 0 && caller_ == caller) return;
  forget();
  if (connection == nullptr || caller == nullptr) return;
  caller_ = caller;
  // A unique name never comes back once gone, and one already gone when the call is handled is
  // reported at once: a program that died just after asking leaves nothing behind either.
  watch_ = g_bus_watch_name_on_connection(connection, caller, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                          nullptr, &CallerWatch::on_vanished, this, nullptr);
}

void CallerWatch::forget() {
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  watch_ = 0;
  caller_.clear();
}

// The watch is cleared before `gone_` runs, so a vanished caller closes its popup once and leaves
// no name or watch id behind.
void CallerWatch::on_vanished(GDBusConnection*, const char*, gpointer self) {
  auto* watch = static_cast<CallerWatch*>(self);
  watch->forget();
  if (watch->gone_) watch->gone_();
}

GDBusInterfaceInfo* StandIn::interface_info() {
  // Parsed once and kept: the registration holds on to it for the life of the process.
  static util::GPtr<GDBusNodeInfo> node(g_dbus_node_info_new_for_xml(SHELL_INTERFACE_XML, nullptr));
  // Null when the XML does not parse or does not describe INTERFACE_NAME; start turns a null into
  // an error.
  return node ? g_dbus_node_info_lookup_interface(node.get(), INTERFACE_NAME) : nullptr;
}

StandIn::StandIn(GdkDisplay* display, StandInOptions options)
    : options_(std::move(options)),
      screen_(display),
      follow_up_(
          [this](std::string question) { emit("Ask", g_variant_new("(s)", question.c_str())); },
          [this](std::string_view value) {
            std::string text(value);
            emit("Feedback", g_variant_new("(s)", text.c_str()));
          }),
      prompt_caller_([this] { prompt_.close(); }),
      follow_up_caller_([this] { follow_up_.hide(); }) {
  // An empty capture folder falls back to runtime_dir().
  if (options_.capture_folder.empty()) options_.capture_folder = runtime_dir();
}

StandIn::~StandIn() {
  // Unwatched first: closing the connection reports the watched names gone, later, to a stand-in
  // that is no longer there.
  prompt_caller_.forget();
  follow_up_caller_.forget();
  if (poll_ != 0) g_source_remove(poll_);
  if (owner_ != 0) g_bus_unown_name(owner_);
  if (connection_) {
    if (registration_ != 0) g_dbus_connection_unregister_object(connection_.get(), registration_);
    if (closed_handler_ != 0) g_signal_handler_disconnect(connection_.get(), closed_handler_);
    // Flushed before closing so that replies and signals already queued still reach the bus.
    g_dbus_connection_flush_sync(connection_.get(), nullptr, nullptr);
    g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  }
}

// The connection is opened privately rather than shared, so closing it in the destructor touches
// nothing else. Success here means only that the name was requested. Granting or refusing it comes
// later through on_name_acquired or on_name_lost, which is why `ended_` is stored first.
std::expected<void, std::string> StandIn::start(std::function<void(std::string)> ended) {
  ended_ = std::move(ended);
  GError* raw = nullptr;
  util::GPtr<gchar> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  if (!address) {
    dbus::ErrorPtr error(raw);
    return std::unexpected(std::string("pas de bus de session : ") +
                           (error ? error->message : "?"));
  }
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  if (connection == nullptr) {
    dbus::ErrorPtr error(raw);
    return std::unexpected(std::string("connexion au bus de session impossible : ") +
                           (error ? error->message : "?"));
  }
  connection_.reset(connection);
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  closed_handler_ = g_signal_connect(connection, "closed", G_CALLBACK(&StandIn::on_closed), this);

  GDBusInterfaceInfo* info = interface_info();
  if (info == nullptr)
    return std::unexpected(std::string("description de l'interface ") + INTERFACE_NAME +
                           " illisible");
  // Only method calls are served: no property getter or setter is given.
  static const GDBusInterfaceVTable vtable = {&StandIn::on_method, nullptr, nullptr, {}};
  registration_ = g_dbus_connection_register_object(connection, OBJECT_PATH, info, &vtable, this,
                                                    nullptr, &raw);
  if (registration_ == 0) {
    dbus::ErrorPtr error(raw);
    return std::unexpected(std::string("export de l'objet impossible : ") +
                           (error ? error->message : "?"));
  }
  // Never queued behind another owner: a second stand-in, or the real extension, wins.
  owner_ = g_bus_own_name_on_connection(connection, BUS_NAME, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                        &StandIn::on_name_acquired, &StandIn::on_name_lost, this,
                                        nullptr);

  return {};
}

void StandIn::begin_watching() {
  // Only the owner of the name acts for the program: a stand-in that lost the race takes no keys.
  if (watching_) return;
  // Set before anything is started, so a second grant does not add a second poll source or grab
  // the keys twice.
  watching_ = true;
  // Seeded with the current position so the first poll sends PointerMoved only after a real move.
  if (auto now = screen_.pointer()) last_pointer_ = *now;
  poll_ =
      g_timeout_add(static_cast<guint>(options_.pointer_interval.count()), &StandIn::on_poll, this);
  screen_.watch_fullscreen(
      [this](bool fullscreen) { emit("Fullscreen", g_variant_new("(b)", fullscreen)); });
  if (options_.shortcuts) {
    if (auto grabbed = screen_.grab_shortcut(XK_b, [this] { open_question_prompt(); }); !grabbed)
      log_line("raccourci Super+Maj+B indisponible : " + grabbed.error());
    if (auto grabbed = screen_.grab_shortcut(XK_v, [this] { talk(); }); !grabbed)
      log_line("raccourci Super+Maj+V indisponible : " + grabbed.error());
  }
}

// Clearing owns_name_ stops further signals. Because `ended_` is moved out, only the first reason
// is reported: a lost name followed by a closed connection prints one message.
void StandIn::end(std::string reason) {
  owns_name_ = false;
  if (auto ended = std::move(ended_)) ended(std::move(reason));
}

void StandIn::on_name_acquired(GDBusConnection*, const char*, gpointer self) {
  auto* standin = static_cast<StandIn*>(self);
  standin->owns_name_ = true;
  standin->begin_watching();
}

void StandIn::on_name_lost(GDBusConnection* connection, const char*, gpointer self) {
  auto* standin = static_cast<StandIn*>(self);
  // A closed connection means the bus was lost. Losing the name after holding it means another
  // owner took it. Losing it without ever holding it means the name was already taken when
  // requested.
  if (connection == nullptr || g_dbus_connection_is_closed(connection))
    standin->end("connexion au bus de session perdue");
  else if (standin->owns_name_)
    standin->end(std::string("le nom ") + BUS_NAME + " a été repris");
  else
    standin->end(std::string("le nom ") + BUS_NAME + " est déjà pris sur le bus de session");
}

void StandIn::on_closed(GDBusConnection*, gboolean, GError*, gpointer self) {
  static_cast<StandIn*>(self)->end("connexion au bus de session perdue");
}

gboolean StandIn::on_poll(gpointer self) {
  auto* standin = static_cast<StandIn*>(self);
  auto now = standin->screen_.pointer();
  // A failed pointer query is skipped, and an unchanged position sends nothing; the timer keeps
  // running either way.
  if (now && now != standin->last_pointer_) {
    standin->last_pointer_ = *now;
    standin->emit("PointerMoved", g_variant_new("(ii)", now->x, now->y));
  }
  return G_SOURCE_CONTINUE;
}

void StandIn::emit(const char* signal, GVariant* body) {
  // Sunk here so that a body is freed even when nobody can hear it.
  util::GPtr<GVariant> owned = util::adopt_variant(body);
  // A null destination broadcasts the signal. Nothing is sent before the name is granted or after
  // end.
  if (connection_ && owns_name_)
    g_dbus_connection_emit_signal(connection_.get(), nullptr, OBJECT_PATH, INTERFACE_NAME, signal,
                                  owned.get(), nullptr);
}

void StandIn::open_question_prompt() {
  // The user's own question replaces the program's prompt: it stays when that program leaves.
  prompt_caller_.forget();
  auto where = screen_.pointer();
  // When the pointer cannot be read, the prompt goes on the first monitor in the list.
  Rect monitor = where ? screen_.monitor_near(where->x, where->y) : screen_.monitors().front();
  prompt_.open(
      QUESTION_PLACEHOLDER, monitor,
      [this](std::string text) { emit("Ask", g_variant_new("(s)", text.c_str())); },
      QUESTION_LABEL);
}

void StandIn::talk() { emit("Talk", nullptr); }

void StandIn::on_method(GDBusConnection*, const char* sender, const char*, const char*,
                        const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                        gpointer self) {
  static_cast<StandIn*>(self)->handle(method, sender, parameters, invocation);
}

void StandIn::handle(const std::string& method, const char* sender, GVariant* parameters,
                     GDBusMethodInvocation* invocation) {
  auto reply = answer(method, parameters);
  // The caller is watched only when its call succeeded. `sender` is its unique name, so the prompt
  // closes when that caller leaves the bus.
  if (reply && method == "OpenPrompt") prompt_caller_.follow(connection_.get(), sender);
  if (reply && method == "FollowUp") follow_up_caller_.follow(connection_.get(), sender);
  if (reply)
    g_dbus_method_invocation_return_value(invocation, *reply);
  else
    g_dbus_method_invocation_return_dbus_error(invocation, reply.error().name,
                                               reply.error().message.c_str());
}

// A Reply holding nullptr is returned to the caller as an empty reply.
StandIn::Reply StandIn::answer(const std::string& method, GVariant* parameters) {
  // GDBus has checked the arguments' signature against the interface before we get here.
  if (method == "Screenshot") return screenshot(parameters);
  if (method == "GetPointer") return get_pointer(parameters);
  if (method == "MonitorAt") return monitor_at(parameters);
  if (method == "OpenPrompt") return open_prompt(parameters);
  if (method == "Place") return place(parameters);
  if (method == "FollowUp") return show_follow_up(parameters);
  if (method == "HideFollowUp") return hide_follow_up(parameters);
  return std::unexpected(
      DBusError{"org.freedesktop.DBus.Error.UnknownMethod", "méthode inconnue : " + method});
}

StandIn::Reply StandIn::get_pointer(GVariant*) {
  auto where = screen_.pointer();
  if (!where) return std::unexpected(DBusError{ERROR_FAILED, where.error()});
  return g_variant_new("(ii)", where->x, where->y);
}

StandIn::Reply StandIn::monitor_at(GVariant* parameters) {
  gint32 x = 0, y = 0;
  g_variant_get(parameters, "(ii)", &x, &y);
  auto monitor = screen_.monitor_at(x, y);
  if (!monitor)
    return std::unexpected(
        DBusError{ERROR_NO_MONITOR,
                  "aucun écran au point (" + std::to_string(x) + ", " + std::to_string(y) + ")"});
  return g_variant_new("(iiii)", monitor->x, monitor->y, monitor->width, monitor->height);
}

StandIn::Reply StandIn::screenshot(GVariant*) {
  auto capture = screen_.capture(options_.capture_folder);
  if (!capture) return std::unexpected(DBusError{ERROR_FAILED, capture.error()});
  return g_variant_new("(siiiiii)", capture->path.c_str(), capture->monitor.x, capture->monitor.y,
                       capture->monitor.width, capture->monitor.height, capture->width,
                       capture->height);
}

StandIn::Reply StandIn::place(GVariant* parameters) {
  gint32 x = 0, y = 0;
  g_variant_get(parameters, "(ii)", &x, &y);
  auto placed = screen_.place(OVERLAY_TITLE, x, y);
  if (!placed) return std::unexpected(DBusError{ERROR_NO_WINDOW, placed.error()});
  // Success carries no values: nullptr becomes an empty reply.
  return nullptr;
}

StandIn::Reply StandIn::open_prompt(GVariant* parameters) {
  const gchar* placeholder = nullptr;
  const gchar* id = nullptr;
  // With "&s" the strings are borrowed from `parameters` and last only for this call. The id is
  // copied into the callback because the prompt outlives the call.
  g_variant_get(parameters, "(&s&s)", &placeholder, &id);
  auto where = screen_.pointer();
  Rect monitor = where ? screen_.monitor_near(where->x, where->y) : screen_.monitors().front();
  // Entered carries the id so the caller can match the text to its request. Opening the prompt
  // again replaces this callback, so an earlier id never gets an answer.
  prompt_.open(placeholder, monitor, [this, prompt_id = std::string(id)](std::string text) {
    emit("Entered", g_variant_new("(ss)", prompt_id.c_str(), text.c_str()));
  });
  return nullptr;
}

StandIn::Reply StandIn::show_follow_up(GVariant* parameters) {
  gint32 x = 0, y = 0;
  const gchar* label = nullptr;
  // An empty label leaves the follow-up without its confirm and cancel row.
  g_variant_get(parameters, "(ii&s)", &x, &y, &label);
  follow_up_.show(x, y, label);
  return nullptr;
}

StandIn::Reply StandIn::hide_follow_up(GVariant*) {
  follow_up_.hide();
  return nullptr;
}

}  // namespace brumeau::x11shell
