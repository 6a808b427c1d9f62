/*
 * Keeps each extension listener running for the life of the process. A pass makes a fresh
 * session-bus connection and proxy, hands the proxy to the listener, and only logs its failure;
 * the loops then wait and start another pass. spawn_shell_listener puts run_shell_link on its own
 * detached thread. for_each_signal is the shared body listeners use to subscribe, check each
 * signal's type and act on it in turn.
 */
#include "shell_bridge/link.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "util/diag.h"
#include "util/threads.h"
#include "webshell/panic.h"

namespace brumeau {

dbus::Result<ShellProxy> build_shell_proxy(dbus::Connection connection) {
  // An empty connection and a closed one are refused, each with its own text, before any proxy is
  // made.
  if (!connection) return std::unexpected(std::string("no D-Bus connection"));
  if (connection.closed()) return std::unexpected(std::string("the D-Bus connection is closed"));
  return ShellProxy(std::move(connection), SHELL_NAME, SHELL_PATH, SHELL_INTERFACE);
}

namespace {

// One pass: a fresh context, connection and proxy; nothing of it outlives the pass.
void run_pass(webshell::Shell& shell, const ShellListener& listener, const std::stop_token& stop) {
  // Declared before the lambda, so the connection and proxy made inside it are gone before this
  // context ends.
  dbus::ThreadContext context;
  auto result = [&]() -> dbus::Result<void> {
    auto connection = dbus::open_session_bus();
    if (!connection) return std::unexpected(connection.error());
    // From here on the proxy holds the only reference to the pass's connection.
    auto proxy = build_shell_proxy(std::move(*connection));
    if (!proxy) return std::unexpected(proxy.error());
    // Lets a stop request end the streams this proxy subscribes, which is how run_shell_link_until
    // gets out of a pass.
    proxy->set_stop_token(stop);
    return listener(shell, std::move(*proxy));
  }();
  if (!result) {
    // The failure ends only this pass; the caller's loop waits and tries again.
    diag("shell extension unreachable: " + result.error());
  }
}

}  // namespace

void run_shell_link_until(webshell::Shell& shell, const ShellListener& listener,
                          std::chrono::milliseconds delay, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    run_pass(shell, listener, stop);
    std::unique_lock lock(mutex);
    // The predicate is always false, so the wait ends only when the delay runs out or stop is
    // requested. The mutex exists just for the wait.
    wake.wait_for(lock, stop, delay, [] { return false; });
  }
}

void run_shell_link(webshell::Shell& shell, ShellListener listener) {
  for (;;) {
    // A default stop token can never be triggered, so passes run without end.
    run_pass(shell, listener, {});
    std::this_thread::sleep_for(RECONNECT_DELAY);
  }
}

void spawn_shell_listener(webshell::Shell& shell, ShellListener listener,
                          std::string_view thread_name) {
  // A link that never runs leaves its signals unheard for the rest of the run: the program does not
  // go on without it.
  auto started = start_detached_or_explain(
      thread_name, [&shell, listener = std::move(listener)] { run_shell_link(shell, listener); });
  if (!started) panic(started.error());
}

dbus::Result<void> check_signal_body(std::string_view signal, const char* expected,
                                     GVariant* body) {
  if (g_variant_is_of_type(body, G_VARIANT_TYPE(expected))) return {};
  return std::unexpected(dbus::wrong_signature_text("the signal " + std::string(signal), expected,
                                                    g_variant_get_type_string(body)));
}

dbus::Result<void> for_each_signal(const ShellProxy& proxy, std::string_view member,
                                   const char* signature, const std::function<void(GVariant*)>& act,
                                   const std::function<dbus::Result<void>()>& subscribed) {
  // The subscription is made before the subscribed hook runs, so any state the hook reads cannot
  // miss a signal sent meanwhile.
  auto stream = proxy.subscribe(member);
  if (!stream) return std::unexpected(stream.error());
  if (subscribed) {
    if (auto ready = subscribed(); !ready) return ready;
  }
  // An empty next() is the end of the stream and returns success.
  while (auto signal = stream->next()) {
    GVariant* body = signal->body.get();
    if (signature != nullptr) {
      if (auto bad = check_signal_body(member, signature, body); !bad) return bad;
    }
    act(body);
  }
  return {};
}

}  // namespace brumeau
