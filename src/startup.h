#pragma once
// Start-up: the built-in configuration and the program's hooks into the application shell.
#include <chrono>
#include <string>
#include <string_view>

#include "dbus/dbus.h"
#include "webshell/app.h"

namespace brumeau {

// Builds the shell, registers the command handler and the setup step, and runs the event loop.
// Does not return: the process ends inside it.
[[noreturn]] void run();

// The application identifier, also the session-bus name that keeps the program to one per
// session.
inline constexpr std::string_view APPLICATION_ID = "org.corvane.brumeau";

// What asking the session bus for the program's name found.
enum class NameClaim {
  owned,            // this process owns the name now, for as long as `connection` stays open
  already_running,  // another connection owns it
  no_bus,           // no answer: no session bus, a refused connection, an error or the limit
};

struct SessionName {
  NameClaim claim = NameClaim::no_bus;
  // The connection of its own that holds the name; open only when owned.
  dbus::Connection connection;
  // Why there was no answer.
  std::string error;
};

// Asks the session bus at `address` (the usual session-bus address when empty) for `name`,
// without queueing for it, on a new connection; gives up after `limit` however the bus, or the
// lookup of its address, behaves.
SessionName claim_session_name(std::string_view name, std::chrono::milliseconds limit,
                               const std::string& address = "");

// How long start-up waits for the bus's answer before it runs without the check. A bus answers in
// milliseconds; the limit is only for one that never does.
inline constexpr std::chrono::milliseconds SESSION_NAME_WAIT{5'000};

// The built-in configuration: package information, the one window "overlay", the embedded page,
// the default icon and the page script's hash.
webshell::AppConfig build_app_context();

// The start routine of the context thread: `slot` is a webshell::AppConfig* that receives the
// context.
void* build_app_context_thunk(void* slot);

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
webshell::AppConfig build_app_context_on_large_stack();

inline constexpr size_t CONTEXT_THREAD_STACK = 8388608;

// The process set-up before anything else: SIGPIPE ignored, closed standard streams reopened on
// /dev/null.
void prepare_process();

// The default icon: 32 x 32 RGBA, two open rings with a dot inside each.
webshell::Icon default_icon();

// 'sha256-' and the Base64 of the SHA-256 digest of `script`, in single quotes.
std::string script_hash(std::string_view script);

// The embedded page files, keyed by their path under the page ("/index.html", "/assets/...").
std::map<std::string, std::string, std::less<>> embedded_page();

}  // namespace brumeau
