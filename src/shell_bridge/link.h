#pragma once
// The link threads to the desktop-shell extension: each runs one listener over a fresh connection
// and proxy, and starts it again after any failure or end, for as long as the process lives.
#include <chrono>
#include <functional>
#include <stop_token>

#include "dbus/dbus.h"
#include "webshell/shell.h"

namespace brumeau {

// The extension's bus name, object path and interface.
inline constexpr const char* SHELL_NAME = "org.corvane.Brumeau";
inline constexpr const char* SHELL_PATH = "/org/corvane/Brumeau";
inline constexpr const char* SHELL_INTERFACE = "org.corvane.Brumeau";

// How long a call to the extension may wait for its reply; one that times out is a failed call
// like any other. A screenshot is the one slow call.
inline constexpr std::chrono::milliseconds SCREENSHOT_TIMEOUT{30'000};
inline constexpr std::chrono::milliseconds SHELL_CALL_TIMEOUT{10'000};

// The wait between two passes of a link, after an error as after a normal end.
inline constexpr std::chrono::milliseconds RECONNECT_DELAY{2000};

// A blocking proxy for the extension; it keeps its connection alive.
using ShellProxy = dbus::Proxy;

// Runs until its work fails (the error's text) or its input ends (success). It owns the proxy
// for its run; the shell lives for the whole process, so it may keep the reference.
using ShellListener = std::function<dbus::Result<void>(webshell::Shell&, ShellProxy)>;

// A proxy for org.corvane.Brumeau at /org/corvane/Brumeau on `connection`.
dbus::Result<ShellProxy> build_shell_proxy(dbus::Connection connection);

// Success when the signal's body has exactly the type `expected` (such as "(s)"); otherwise the
// error that ends its listener.
dbus::Result<void> check_signal_body(std::string_view signal, const char* expected, GVariant* body);

// What every listener of the extension's signals does: subscribes to `member` and hands each
// body to `act`, one signal at a time in the order they came. A body that is not exactly of the
// type `signature` ends the listener with that error before anything acts on it; a null
// `signature` takes any body, for a signal whose arguments mean nothing. `subscribed`, when
// given, runs once the subscription is made and before the first signal is taken; its error ends
// the listener too. The end of the stream is success.
dbus::Result<void> for_each_signal(const ShellProxy& proxy, std::string_view member,
                                   const char* signature, const std::function<void(GVariant*)>& act,
                                   const std::function<dbus::Result<void>()>& subscribed = {});

// Starts a detached thread named `thread_name` running run_shell_link; a thread that cannot be made
// ends the program.
void spawn_shell_listener(webshell::Shell& shell, ShellListener listener,
                          std::string_view thread_name = "shell-link");

// The link loop; never returns.
[[noreturn]] void run_shell_link(webshell::Shell& shell, ShellListener listener);

// The same loop with its wait given and an end: it returns once `stop` is triggered, after the
// current pass (streams subscribed through the pass's proxy end at the stop). For tests.
void run_shell_link_until(webshell::Shell& shell, const ShellListener& listener,
                          std::chrono::milliseconds delay, std::stop_token stop);

}  // namespace brumeau
