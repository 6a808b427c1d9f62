// brumeau-shell-x11: stands in for the desktop-shell extension on any X11 desktop.
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "standin.h"

namespace {

GMainLoop* LOOP = nullptr;
// Kept for a signal that comes before the loop runs, which quitting the loop alone would lose.
bool END_REQUESTED = false;

gboolean quit(gpointer) {
  END_REQUESTED = true;
  g_main_loop_quit(LOOP);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  // First, before GTK and the stand-in start their threads: an ending signal that comes during
  // start-up still leaves through the normal path.
  LOOP = g_main_loop_new(nullptr, FALSE);
  for (int signal : {SIGINT, SIGHUP, SIGTERM}) g_unix_signal_add(signal, quit, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // Everything here speaks to the X server; under a Wayland session it goes through Xwayland.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv) || !GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    std::fprintf(stderr, "brumeau-shell-x11: pas d'affichage X11 (vérifie DISPLAY)\n");
    return 1;
  }

  GMainLoop* loop = LOOP;
  int status = 0;
  bool ended = false;
  {
    brumeau::x11shell::StandIn standin(gdk_display_get_default(), {});
    auto started = standin.start([&](std::string reason) {
      std::fprintf(stderr, "brumeau-shell-x11: %s\n", reason.c_str());
      status = 1;
      ended = true;
      g_main_loop_quit(loop);
    });
    if (!started) {
      std::fprintf(stderr, "brumeau-shell-x11: %s\n", started.error().c_str());
      status = 1;
    } else if (!ended && !END_REQUESTED) {
      g_main_loop_run(loop);
    }
  }
  g_main_loop_unref(loop);
  return status;
}
