// Writes the program's default icon, the one it gives its windows and its tray, as a PNG at the
// path it is given, for the desktop's menus. Run by the build.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>

#include "startup.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: brumeau-write-icon FILE.png\n", stderr);
    return 2;
  }
  brumeau::webshell::Icon icon = brumeau::default_icon();
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                               icon.height, icon.width * 4, nullptr, nullptr);
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, argv[1], "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::fprintf(stderr, "brumeau-write-icon: %s: %s\n", argv[1], error->message);
    g_error_free(error);
    return 1;
  }
  return 0;
}
