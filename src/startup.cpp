#include "startup.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "assistant/consent.h"
#include "dbus/dbus.h"
#include "shell_bridge/commands.h"
#include "tray/tray.h"
#include "util/child_guard.h"
#include "util/diag.h"
#include "util/glib_ptr.h"
#include "util/resources.h"
#include "util/syserr.h"
#include "util/threads.h"
#include "webshell/panic.h"

namespace brumeau {

namespace {

void collect_resources(const std::string& folder, const std::string& relative,
                       std::map<std::string, std::string, std::less<>>& out) {
  util::GPtr<gchar*> names(
      g_resources_enumerate_children(folder.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
  if (!names) return;
  for (char** name = names.get(); *name; ++name) {
    std::string entry = *name;
    if (!entry.empty() && entry.back() == '/') {
      collect_resources(folder + entry, relative + entry, out);
    } else if (auto bytes = embedded_file(folder + entry)) {
      out.emplace(relative + entry, std::move(*bytes));
    }
  }
}

// Coverage of a ring of radii [inner, outer] and of a disc of radius `dot` around (cx, cy), by
// 4 x 4 samples a pixel.
float ring_and_dot(int px, int py, float cx, float cy, float inner, float outer, float dot) {
  int hits = 0;
  for (int sy = 0; sy < 4; ++sy) {
    for (int sx = 0; sx < 4; ++sx) {
      float x = px + (sx + 0.5f) / 4.0f - cx;
      float y = py + (sy + 0.5f) / 4.0f - cy;
      float r = std::sqrt(x * x + y * y);
      if ((r >= inner && r <= outer) || r <= dot) ++hits;
    }
  }
  return hits / 16.0f;
}

}  // namespace

void prepare_process() {
  std::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() returns the lowest free descriptor, which is this one.
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != -1 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

webshell::Icon default_icon() {
  constexpr int SIZE = 32;
  webshell::Icon icon{SIZE, SIZE, std::vector<std::uint8_t>(SIZE * SIZE * 4, 0)};
  struct Mark {
    float cx, cy;
    std::uint8_t r, g, b;
  };
  // Teal at the lower left first, then yellow at the upper right over it where they cross.
  const Mark marks[] = {{12.0f, 20.0f, 0x24, 0xc8, 0xdb}, {20.0f, 12.0f, 0xff, 0xc1, 0x31}};
  for (int y = 0; y < SIZE; ++y) {
    for (int x = 0; x < SIZE; ++x) {
      float r = 0, g = 0, b = 0, a = 0;  // premultiplied
      for (const Mark& mark : marks) {
        float cover = ring_and_dot(x, y, mark.cx, mark.cy, 7.0f, 10.0f, 3.0f);
        r = mark.r * cover + r * (1 - cover);
        g = mark.g * cover + g * (1 - cover);
        b = mark.b * cover + b * (1 - cover);
        a = cover + a * (1 - cover);
      }
      std::uint8_t* px = &icon.rgba[(y * SIZE + x) * 4];
      if (a > 0) {
        px[0] = static_cast<std::uint8_t>(std::lround(r / a));
        px[1] = static_cast<std::uint8_t>(std::lround(g / a));
        px[2] = static_cast<std::uint8_t>(std::lround(b / a));
        px[3] = static_cast<std::uint8_t>(std::lround(a * 255));
      }
    }
  }
  return icon;
}

std::string script_hash(std::string_view script) {
  util::GPtr<GChecksum> checksum(g_checksum_new(G_CHECKSUM_SHA256));
  g_checksum_update(checksum.get(), reinterpret_cast<const guchar*>(script.data()),
                    static_cast<gssize>(script.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum.get(), digest, &length);
  util::GPtr<gchar> base64(g_base64_encode(digest, length));
  return "'sha256-" + std::string(base64.get()) + "'";
}

std::map<std::string, std::string, std::less<>> embedded_page() {
  std::map<std::string, std::string, std::less<>> files;
  collect_resources(std::string(PAGE_RESOURCE_PREFIX) + "/", "/", files);
  return files;
}

webshell::AppConfig build_app_context() {
  webshell::AppConfig config;
  config.package = {"brumeau", "0.1.0", "Corvane", "Mascotte IA de bureau"};
  config.identifier = std::string(APPLICATION_ID);
  webshell::WindowConfig overlay;
  overlay.label = "overlay";
  overlay.url = "index.html";
  overlay.title = "brumeau-overlay";
  overlay.width = 900;
  overlay.height = 480;
  overlay.transparent = true;
  overlay.decorations = false;
  overlay.always_on_top = true;
  overlay.skip_taskbar = true;
  overlay.focus = false;
  overlay.shadow = false;
  // The page takes no input: clicks on the see-through area reach the desktop beneath.
  overlay.click_through = true;
  config.windows.push_back(overlay);
  config.assets = embedded_page();
  for (const auto& [path, content] : config.assets) {
    if (path.starts_with("/assets/") && path.ends_with(".js"))
      config.script_hash = script_hash(content);
  }
  config.default_icon = default_icon();
  return config;
}

void* build_app_context_thunk(void* slot) {
  *static_cast<webshell::AppConfig*>(slot) = build_app_context();
  return nullptr;
}

namespace {
void* run_context_thread(void* slot) {
  name_this_thread("app context");
  return build_app_context_thunk(slot);
}
}  // namespace

webshell::AppConfig build_app_context_on_large_stack() {
  webshell::AppConfig context;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &run_context_thread, &context);
  pthread_attr_destroy(&attr);
  if (rc != 0) panic("unable to create thread with 8MiB stack: " + system_error_text(rc));
  pthread_join(thread, nullptr);
  return context;
}

namespace {

// The bus's answers to RequestName, and the flag that refuses its queue.
constexpr guint32 NAME_FLAG_DO_NOT_QUEUE = 4;
constexpr guint32 NAME_PRIMARY_OWNER = 1;
constexpr guint32 NAME_EXISTS = 3;
constexpr guint32 NAME_ALREADY_OWNER = 4;

struct Connecting {
  GDBusConnection* connection = nullptr;
  GError* error = nullptr;
  bool done = false;
};

void on_connected(GObject*, GAsyncResult* result, gpointer data) {
  auto* connecting = static_cast<Connecting*>(data);
  connecting->connection = g_dbus_connection_new_for_address_finish(result, &connecting->error);
  connecting->done = true;
}

gboolean on_connect_limit(gpointer cancellable) {
  g_cancellable_cancel(G_CANCELLABLE(cancellable));
  return G_SOURCE_REMOVE;
}

// A connection to the bus at `address`, given up on at `deadline`: the blocking connect has no
// limit of its own, and a bus that accepts and then stays silent would hold the start for ever.
dbus::Result<dbus::Connection> connect_until(const std::string& address,
                                             std::chrono::steady_clock::time_point deadline) {
  Connecting connecting;
  {
    // The callback and the limit run in a context of this wait's own, not in the main loop's.
    dbus::ThreadContext context;
    util::GPtr<GCancellable> cancellable(g_cancellable_new());
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable.get(), &on_connected, &connecting);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::max(
        deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{}));
    util::GPtr<GSource> limit(g_timeout_source_new(static_cast<guint>(left.count())));
    g_source_set_callback(limit.get(), &on_connect_limit, cancellable.get(), nullptr);
    g_source_attach(limit.get(), context.get());
    while (!connecting.done) g_main_context_iteration(context.get(), TRUE);
    g_source_destroy(limit.get());
  }
  dbus::ErrorPtr error(connecting.error);
  if (connecting.connection == nullptr) {
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
      return std::unexpected(std::string("the session bus did not answer in time"));
    return std::unexpected(dbus::error_text(error.get()));
  }
  g_dbus_connection_set_exit_on_close(connecting.connection, FALSE);
  return dbus::Connection(connecting.connection);
}

// The session bus's address, found by the D-Bus layer on a thread of its own: with no address in
// the environment, GLib may start `dbus-launch` and wait for it without any limit. A lookup still
// running at `deadline` is left to end by itself, and what it finds then is dropped.
dbus::Result<std::string> session_address_until(std::chrono::steady_clock::time_point deadline) {
  auto lookup = std::make_shared<std::promise<dbus::Result<std::string>>>();
  std::future<dbus::Result<std::string>> address = lookup->get_future();
  auto started = start_detached_or_explain(
      "bus lookup", [lookup] { lookup->set_value(dbus::session_bus_address()); });
  if (!started) return std::unexpected(started.error());
  if (address.wait_until(deadline) != std::future_status::ready)
    return std::unexpected(std::string("the session bus's address was not found in time"));
  return address.get();
}

}  // namespace

SessionName claim_session_name(std::string_view name, std::chrono::milliseconds limit,
                               const std::string& address) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  SessionName result;
  std::string where = address;
  if (where.empty()) {
    auto found = session_address_until(deadline);
    if (!found) {
      result.error = found.error();
      return result;
    }
    where = std::move(*found);
  }
  auto connection = connect_until(where, deadline);
  if (!connection) {
    result.error = connection.error();
    return result;
  }
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  GError* raw = nullptr;
  util::GPtr<GVariant> reply(g_dbus_connection_call_sync(
      connection->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", std::string(name).c_str(), NAME_FLAG_DO_NOT_QUEUE),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(std::max<long>(left.count(), 1)), nullptr, &raw));
  dbus::ErrorPtr error(raw);
  if (reply == nullptr) {
    result.error = dbus::error_text(error.get());
    return result;
  }
  guint32 answer = 0;
  g_variant_get(reply.get(), "(u)", &answer);
  if (answer == NAME_PRIMARY_OWNER || answer == NAME_ALREADY_OWNER) {
    result.claim = NameClaim::owned;
    result.connection = std::move(*connection);
  } else if (answer == NAME_EXISTS) {
    result.claim = NameClaim::already_running;
  } else {
    result.error = "the session bus answered RequestName with " + std::to_string(answer);
  }
  return result;
}

namespace {
// The App for the ending signals' handler, which is installed before the App exists. A signal that
// comes before it is kept, so that the program still leaves through the normal exit path as soon
// as the loop can.
webshell::App* RUNNING_APP = nullptr;
bool END_REQUESTED = false;

gboolean on_end_signal(gpointer) {
  END_REQUESTED = true;
  if (RUNNING_APP) RUNNING_APP->exit(0);
  return G_SOURCE_CONTINUE;
}
}  // namespace

void run() {
  // First, before any thread or window: the desktop session ends its programs with SIGTERM, a
  // terminal with SIGINT or SIGHUP, and each must remove the private files and stop the helpers
  // rather than kill the program where it stands.
  for (int signal : {SIGINT, SIGHUP, SIGTERM}) g_unix_signal_add(signal, &on_end_signal, nullptr);
  prepare_process();
  // One program per session: a second start leaves before it shows, writes or starts anything.
  // The connection that holds the name lives as long as the process (this function never
  // returns), and the bus frees the name when the process goes, however it goes.
  const SessionName session_name = claim_session_name(APPLICATION_ID, SESSION_NAME_WAIT);
  if (session_name.claim == NameClaim::already_running) {
    diag("already running");
    std::_Exit(0);
  }
  if (session_name.claim == NameClaim::no_bus) {
    diag("cannot tell whether brumeau already runs: " + session_name.error);
  }
  // Before any thread that starts children, and after the name, so that a second start starts no
  // process at all: the guard is a fork of this process, and it ends our children once we have
  // gone, also when we are killed and nothing of ours runs any more. The bus connection's GLib
  // threads run beside it at the fork; the guard uses system calls only, so nothing they hold
  // matters to it.
  start_child_guard();
  webshell::AppConfig context = build_app_context_on_large_stack();
  if (!gtk_init_check(nullptr, nullptr))
    panic("error while running brumeau application: cannot open the display");
  webshell::App app(std::move(context));
  RUNNING_APP = &app;
  if (END_REQUESTED) app.exit(0);
  app.set_command_handler(&dispatch_ipc_command);
  app.set_setup([](webshell::Shell& shell) { return setup_app(shell); });
  app.set_page_lost_handler([](const std::string&) { consent_page_lost(); });
  int status = app.run();
  // Leave without running static destructors: the link threads are still waiting on
  // process-wide channels and mutexes, and destroying those under them hangs or crashes.
  app.remove_private_files();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace brumeau
