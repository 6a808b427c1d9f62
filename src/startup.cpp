#include "startup.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "shell_bridge/commands.h"
#include "tray/tray.h"
#include "util/child_guard.h"
#include "util/glib_ptr.h"
#include "util/resources.h"
#include "util/syserr.h"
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
  config.identifier = "org.corvane.brumeau";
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

webshell::AppConfig build_app_context_on_large_stack() {
  webshell::AppConfig context;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &build_app_context_thunk, &context);
  pthread_attr_destroy(&attr);
  if (rc != 0) panic("unable to create thread with 8MiB stack: " + system_error_text(rc));
  pthread_join(thread, nullptr);
  return context;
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
  // Before any other thread: the guard is a fork of this process, and it ends our children once
  // we have gone, also when we are killed and nothing of ours runs any more.
  start_child_guard();
  webshell::AppConfig context = build_app_context_on_large_stack();
  if (!gtk_init_check(nullptr, nullptr))
    panic("error while running brumeau application: cannot open the display");
  webshell::App app(std::move(context));
  RUNNING_APP = &app;
  if (END_REQUESTED) app.exit(0);
  app.set_command_handler(&dispatch_ipc_command);
  app.set_setup([](webshell::Shell& shell) { return setup_app(shell); });
  int status = app.run();
  // Leave without running static destructors: the link threads are still waiting on
  // process-wide channels and mutexes, and destroying those under them hangs or crashes.
  app.remove_private_files();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace brumeau
