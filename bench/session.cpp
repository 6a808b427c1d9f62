// Runs a command on an X server and a private session bus of the test support library's own, as
// the tests start them (tests/support): Xvfb on a display number it picks itself, a dbus-daemon on
// a socket in a temporary folder, DISPLAY and DBUS_SESSION_BUS_ADDRESS set for the command (and
// DBUS_SYSTEM_BUS_ADDRESS to the same bus with --system, where no power-profiles service runs).
// Both servers end once the command has ended, and with this program should it die first. The
// benchmark scripts run themselves under it; BRUMEAU_BENCH_SESSION=1 tells them they do.
//
// Usage: bench_session [--no-display] [--no-bus] [--system] [--] command [arguments...]
// Its exit status is the command's (128 + the signal when a signal ended it).
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/bus.h"
#include "support/display.h"
#include "util/process.h"

int main(int argc, char** argv) {
  bool display = true, bus = true, system = false;
  int first = 1;
  for (; first < argc; ++first) {
    const std::string_view arg = argv[first];
    if (arg == "--no-display") {
      display = false;
    } else if (arg == "--no-bus") {
      bus = false;
    } else if (arg == "--system") {
      system = true;
    } else if (arg == "--") {
      ++first;
      break;
    } else {
      break;
    }
  }
  if (first >= argc || (system && !bus)) {
    std::fputs(
        "usage: bench_session [--no-display] [--no-bus] [--system] [--] command [arguments...]\n",
        stderr);
    return 2;
  }
  // A Ctrl-C reaches the command as well: this program waits for it to end and then cleans up.
  signal(SIGINT, SIG_IGN);
  try {
    std::optional<brumeau::test::Xvfb> xvfb;
    std::optional<brumeau::test::PrivateBus> private_bus;
    if (display) xvfb.emplace();
    if (bus) private_bus.emplace();
    auto env = brumeau::environment_without({"DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                                             "DBUS_SYSTEM_BUS_ADDRESS", "BRUMEAU_BENCH_SESSION"});
    // A variable this program does not provide keeps the caller's value.
    auto set = [&](const char* name, std::optional<std::string> value) {
      if (!value && std::getenv(name) != nullptr) value = std::getenv(name);
      if (value) env.push_back(std::string(name) + "=" + *value);
    };
    auto bus_address = private_bus ? std::optional(private_bus->address()) : std::nullopt;
    set("DISPLAY", xvfb ? std::optional(xvfb->display()) : std::nullopt);
    set("DBUS_SESSION_BUS_ADDRESS", bus_address);
    set("DBUS_SYSTEM_BUS_ADDRESS", system ? bus_address : std::nullopt);
    set("BRUMEAU_BENCH_SESSION", "1");
    brumeau::SpawnOptions options;
    options.argv.assign(argv + first, argv + argc);
    options.env = std::move(env);
    auto child = brumeau::Child::spawn(options);
    if (!child) {
      std::fprintf(stderr, "bench_session: cannot start %s\n", argv[first]);
      return 127;
    }
    auto status = child->wait();
    if (!status) return 1;
    if (WIFSIGNALED(*status)) return 128 + WTERMSIG(*status);
    return WEXITSTATUS(*status);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_session: %s\n", error.what());
    return 1;
  }
}
