#include "support/bus.h"

#include "support/processes.h"

#include <signal.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace brumeau::test {

PrivateBus::PrivateBus() {
  auto socket = dir_.path() / "bus";
  address_ = "unix:path=" + socket.string();
  SpawnOptions options;
  // The daemon ends with the test process even when that dies without cleaning up; otherwise it
  // would hold the test's output open and keep ctest waiting.
  options.argv = {"setpriv",  "--pdeathsig", "TERM",
                  "--",       "dbus-daemon", "--session",
                  "--nofork", "--nopidfile", "--address=" + address_};
  // What the daemon starts on demand (the accessibility launcher, its bus and registry) inherits
  // its output and may outlive it: on the test's output, that would keep ctest waiting.
  options.null_stdout = options.null_stderr = true;
  auto child = Child::spawn(options);
  if (!child) throw std::runtime_error("cannot start dbus-daemon");
  daemon_.emplace(std::move(*child));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(socket)) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("dbus-daemon did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The socket file appears before the daemon listens on it: only a connection that goes through
  // tells that the bus is up, so the code under test never meets a refused connection.
  for (;;) {
    try {
      connection();
      break;
    } catch (const std::runtime_error&) {
      if (std::chrono::steady_clock::now() > deadline) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

PrivateBus::~PrivateBus() {
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (daemon_) {
    daemon_->kill(SIGTERM);
    (void)daemon_->wait();
  }
  end_activated();
}

void PrivateBus::end_activated() {
  // The daemon gives what it starts its address with the bus's id appended; the accessibility
  // registry, for one, stays on when its bus goes.
  const std::string marker = "DBUS_SESSION_BUS_ADDRESS=" + address_ + ",guid=";
  auto left = [&] {
    return processes_with_environment(marker, [](const std::filesystem::path&) { return true; });
  };
  for (pid_t pid : left())
    if (pid != getpid()) ::kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<pid_t> staying;
  for (;;) {
    staying.clear();
    for (pid_t pid : left())
      if (pid != getpid() && !process_ended(pid)) staying.push_back(pid);
    if (staying.empty() || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (pid_t pid : staying) ::kill(pid, SIGKILL);
}

GDBusConnection* PrivateBus::connection() {
  if (connection_ == nullptr) connection_ = new_connection();
  return connection_;
}

GDBusConnection* PrivateBus::new_connection() const {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) {
    std::string message = error ? error->message : "unknown";
    g_clear_error(&error);
    throw std::runtime_error("cannot connect to the private bus: " + message);
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

bool PrivateBus::wait_for_name(const std::string& name, bool owned,
                               std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto result =
        call_method(connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()));
    if (result.reply != nullptr) {
      gboolean has = FALSE;
      g_variant_get(result.reply, "(b)", &has);
      if (static_cast<bool>(has) == owned) return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

DbusMock::DbusMock(PrivateBus& bus, std::vector<std::string> args, bool system,
                   std::string wait_name)
    : bus_(bus) {
  SpawnOptions options;
  options.argv = {"setpriv", "--pdeathsig", "TERM", "--", "/usr/bin/python3", "-m", "dbusmock"};
  if (system) options.argv.push_back("--system");
  for (auto& a : args) options.argv.push_back(a);
  auto env = environment_without({"DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS"});
  env.push_back((system ? "DBUS_SYSTEM_BUS_ADDRESS=" : "DBUS_SESSION_BUS_ADDRESS=") +
                bus.address());
  options.env = std::move(env);
  auto child = Child::spawn(options);
  if (!child) throw std::runtime_error("cannot start python3-dbusmock");
  process_.emplace(std::move(*child));
  if (!wait_name.empty() && !bus_.wait_for_name(wait_name)) {
    throw std::runtime_error("the mock did not take " + wait_name);
  }
}

DbusMock::~DbusMock() { stop(); }

void DbusMock::stop() {
  if (process_) {
    process_->kill(SIGTERM);
    (void)process_->wait();
    process_.reset();
  }
}

CallResult::~CallResult() {
  if (reply != nullptr) g_variant_unref(reply);
}

CallResult call_method(GDBusConnection* connection, const std::string& name,
                       const std::string& path, const std::string& interface,
                       const std::string& method, GVariant* args,
                       std::chrono::milliseconds timeout) {
  CallResult result;
  GError* error = nullptr;
  result.reply = g_dbus_connection_call_sync(
      connection, name.c_str(), path.c_str(), interface.c_str(), method.c_str(), args, nullptr,
      G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout.count()), nullptr, &error);
  if (result.reply == nullptr) {
    result.error = error ? error->message : "unknown error";
    g_clear_error(&error);
  }
  return result;
}

}  // namespace brumeau::test
