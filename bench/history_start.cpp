// Start-up with a long history: how long the program takes from its start until a tray host can
// read its whole menu, the recent submenu with one item per stored conversation included.
//
// For each size (3, 1,000 and 16,000 conversations unless told otherwise) it writes a history of
// that many conversations, one short exchange each, into a fresh HOME, starts a virtual display, a
// private session bus and a mocked StatusNotifier watcher, and starts the program. It then asks,
// as a tray host would, for the registered item, its menu and the menu's layout, until the recent
// submenu holds every conversation, and prints the time from the start to then. A run that takes
// longer than the limit (300 s) is reported as such.
//
// With the last size, it then sends the menu three group calls that name one item 1,000,000 times
// each (unless told), as any program of the session could, while another host asks for the menu's
// top level every few milliseconds: it prints when each call was answered, the longest the other
// host waited (the program's main loop held up), and whether the program is still on the bus. It
// prints figures and asserts nothing.
//
// Usage: bench_history_start [--times N] [program] [conversations...]
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "huge_calls.h"
#include "support/bus.h"
#include "support/display.h"
#include "support/long_history.h"
#include "support/program.h"
#include "support/temp.h"
#include "util/process.h"

namespace brumeau::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto LIMIT = 300s;
constexpr const char* RECENT_LABEL = "Conversations récentes";
constexpr std::size_t HUGE_COUNT = 1'000'000;
// How many times each group call names its item.
std::size_t huge_count = HUGE_COUNT;

GVariant* call(GDBusConnection* bus, const std::string& name, const std::string& path,
               const char* interface, const char* method, GVariant* args) {
  // The program's main thread may be busy for long: a host waits for it, and so does this.
  return g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method, args,
                                     nullptr, G_DBUS_CALL_FLAGS_NONE, 120'000, nullptr, nullptr);
}

std::string property_string(GDBusConnection* bus, const std::string& name, const std::string& path,
                            const char* interface, const char* property) {
  GVariant* reply = call(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", interface, property));
  if (reply == nullptr) return "";
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  std::string value;
  if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(boxed, G_VARIANT_TYPE_OBJECT_PATH)) {
    value = g_variant_get_string(boxed, nullptr);
  } else if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING_ARRAY) &&
             g_variant_n_children(boxed) > 0) {
    GVariant* first = g_variant_get_child_value(boxed, 0);
    value = g_variant_get_string(first, nullptr);
    g_variant_unref(first);
  }
  g_variant_unref(boxed);
  g_variant_unref(reply);
  return value;
}

// The unique bus names of the process `pid`: the program's indicator registers an object path on
// one of its connections (each link thread has its own).
std::vector<std::string> connections_of(GDBusConnection* bus, pid_t pid) {
  GVariant* reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "ListNames", nullptr);
  if (reply == nullptr) return {};
  std::vector<std::string> found;
  GVariantIter* names = nullptr;
  g_variant_get(reply, "(as)", &names);
  const char* name = nullptr;
  while (g_variant_iter_next(names, "&s", &name)) {
    if (name[0] != ':') continue;
    GVariant* owner =
        call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "GetConnectionUnixProcessID", g_variant_new("(s)", name));
    if (owner == nullptr) continue;
    guint32 owner_pid = 0;
    g_variant_get(owner, "(u)", &owner_pid);
    if (static_cast<pid_t>(owner_pid) == pid) found.push_back(name);
    g_variant_unref(owner);
  }
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return found;
}

// The number of children of the top-level entry labelled RECENT_LABEL; nothing before it exists.
std::optional<std::size_t> recent_items(GDBusConnection* bus, const std::string& name,
                                        const std::string& menu) {
  const char* none[] = {nullptr};
  GVariant* reply = call(bus, name, menu, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii^as)", 0, -1, none));
  if (reply == nullptr) return std::nullopt;
  std::optional<std::size_t> count;
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* top = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(top) && !count; ++i) {
    GVariant* boxed = g_variant_get_child_value(top, i);
    GVariant* entry = g_variant_get_variant(boxed);
    GVariant* props = g_variant_get_child_value(entry, 1);
    const char* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label) && std::string(label) == RECENT_LABEL) {
      GVariant* children = g_variant_get_child_value(entry, 2);
      count = g_variant_n_children(children);
      g_variant_unref(children);
    }
    g_variant_unref(props);
    g_variant_unref(entry);
    g_variant_unref(boxed);
  }
  g_variant_unref(top);
  g_variant_unref(root);
  g_variant_unref(reply);
  return count;
}

// The id of the top-level entry labelled `label`, or 0.
std::int32_t top_level_id(GDBusConnection* bus, const std::string& name, const std::string& menu,
                          std::string_view label) {
  const char* only_label[] = {"label", nullptr};
  GVariant* reply = call(bus, name, menu, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii^as)", 0, 1, only_label));
  if (reply == nullptr) return 0;
  std::int32_t found = 0;
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* top = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(top) && found == 0; ++i) {
    GVariant* entry = nullptr;
    g_variant_get_child(top, i, "v", &entry);
    std::int32_t id = 0;
    GVariant* props = nullptr;
    g_variant_get(entry, "(i@a{sv}@av)", &id, &props, nullptr);
    const char* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text) && label == text) found = id;
    g_variant_unref(props);
    g_variant_unref(entry);
  }
  g_variant_unref(top);
  g_variant_unref(root);
  g_variant_unref(reply);
  return found;
}

// Sends `method` with `args` while a second host asks for the menu's top level every 5 ms; prints
// when the call was answered and the longest the second host waited.
void huge_call(FILE* figures, const std::string& address, GDBusConnection* host,
               const std::string& name, const std::string& menu, const char* method,
               GVariant* args) {
  std::atomic<bool> done = false;
  double longest = 0;
  std::thread other_host([&] {
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus == nullptr) return;
    const char* none[] = {nullptr};
    while (!done) {
      auto sent = Clock::now();
      GVariant* reply = call(bus, name, menu, "com.canonical.dbusmenu", "GetLayout",
                             g_variant_new("(ii^as)", 0, 0, none));
      longest = std::max(longest, std::chrono::duration<double>(Clock::now() - sent).count());
      if (reply) g_variant_unref(reply);
      std::this_thread::sleep_for(5ms);
    }
    g_object_unref(bus);
  });
  auto sent = Clock::now();
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(host, name.c_str(), menu.c_str(),
                                                "com.canonical.dbusmenu", method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 120'000, nullptr, &error);
  const double answered = std::chrono::duration<double>(Clock::now() - sent).count();
  // Work the call left for later (clicks) holds the loop after the answer too.
  std::this_thread::sleep_for(1s);
  done = true;
  other_host.join();
  GVariant* owner =
      call(host, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
           "NameHasOwner", g_variant_new("(s)", name.c_str()));
  gboolean alive = FALSE;
  if (owner) g_variant_get(owner, "(b)", &alive);
  std::fprintf(figures,
               "  %-18s x %zu: %s after %.2f s, another host's GetLayout waited at most %.2f s, "
               "program %s\n",
               method, huge_count, reply ? "answered" : "failed", answered, longest,
               alive ? "up" : "gone");
  std::fflush(figures);
  if (owner) g_variant_unref(owner);
  if (reply) g_variant_unref(reply);
  if (error) g_error_free(error);
}

void huge_calls(FILE* figures, const std::string& address, GDBusConnection* host,
                const std::string& name, const std::string& menu) {
  const std::int32_t recent = top_level_id(host, name, menu, RECENT_LABEL);
  const std::int32_t guide = top_level_id(host, name, menu, "Mode guide");
  const char* none[] = {nullptr};
  huge_call(figures, address, host, name, menu, "GetGroupProperties",
            g_variant_new("(@ai^as)", repeated_ids(recent, huge_count), none));
  huge_call(figures, address, host, name, menu, "AboutToShowGroup",
            g_variant_new("(@ai)", repeated_ids(2'000'000'000, huge_count)));
  huge_call(figures, address, host, name, menu, "EventGroup", repeated_clicks(guide, huge_count));
}

// Seconds from the start to the whole menu, or nothing past the limit; then the huge calls when
// `figures` is given.
std::optional<double> measure(const std::string& program, std::size_t conversations,
                              FILE* figures = nullptr) {
  test::TempDir home;
  test::TempDir runtime;
  std::filesystem::create_directories(home.path() / ".local/share/brumeau");
  test::write_file(home.path() / ".local/share/brumeau/conversations.json",
                   test::history_of(conversations));
  test::Xvfb display;
  test::PrivateBus bus;
  test::DbusMock watcher(bus, {"--template", BRUMEAU_FAKES_DIR "/status_notifier.py"}, false,
                         "org.kde.StatusNotifierWatcher");
  GDBusConnection* host = bus.connection();

  SpawnOptions options;
  options.argv = {program};
  options.env =
      test::program_environment({display.display(), bus.address(), home.path(), runtime.path()});
  auto started = Clock::now();
  auto child = Child::spawn(options);
  if (!child) return std::nullopt;

  std::optional<double> seconds;
  std::string item;
  std::string name;
  std::string menu;
  while (Clock::now() - started < LIMIT) {
    if (item.empty()) {
      item = property_string(host, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                             "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
    }
    if (!item.empty() && menu.empty()) {
      // A host is told either a bus name or an object path on the sender's connection.
      std::string path = item.starts_with('/') ? item : "/StatusNotifierItem";
      std::vector<std::string> names{item};
      if (item.starts_with('/')) names = connections_of(host, child->pid());
      for (const auto& candidate : names) {
        menu = property_string(host, candidate, path, "org.kde.StatusNotifierItem", "Menu");
        if (!menu.empty()) {
          name = candidate;
          break;
        }
      }
    }
    if (!menu.empty()) {
      auto count = recent_items(host, name, menu);
      if (count && *count == std::max<std::size_t>(conversations, 1)) {
        seconds = std::chrono::duration<double>(Clock::now() - started).count();
        break;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  if (seconds && figures) {
    std::fprintf(figures, "%6zu conversations: tray menu whole after %.2f s\n", conversations,
                 *seconds);
    huge_calls(figures, bus.address(), host, name, menu);
  }
  child->kill(SIGTERM);
  (void)child->wait();
  return seconds;
}

}  // namespace
}  // namespace brumeau::bench

int main(int argc, char** argv) {
  // The figures alone on standard output: the program, the bus mocks and the display server
  // write to the same descriptors, which go to /dev/null.
  FILE* figures = fdopen(dup(STDOUT_FILENO), "w");
  int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);
  int first = 1;
  if (argc > 2 && std::string_view(argv[1]) == "--times") {
    brumeau::bench::huge_count = std::strtoull(argv[2], nullptr, 10);
    first = 3;
  }
  if (brumeau::bench::huge_count < 1) {
    std::fprintf(figures, "usage: bench_history_start [--times N] [program] [conversations...]\n");
    return 2;
  }
  std::string program = argc > first ? argv[first] : BRUMEAU_BINARY_DIR "/brumeau";
  std::vector<std::size_t> sizes;
  for (int i = first + 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {3, 1000, 16000};
  std::fprintf(figures, "%s\n", program.c_str());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::size_t size = sizes[i];
    const bool last = i + 1 == sizes.size();
    auto seconds = brumeau::bench::measure(program, size, last ? figures : nullptr);
    if (seconds && last) continue;  // printed before the huge calls' figures
    if (seconds) {
      std::fprintf(figures, "%6zu conversations: tray menu whole after %.2f s\n", size, *seconds);
    } else {
      std::fprintf(figures, "%6zu conversations: tray menu not whole after %lld s\n", size,
                   static_cast<long long>(brumeau::bench::LIMIT.count()));
    }
    std::fflush(figures);
  }
  return 0;
}
