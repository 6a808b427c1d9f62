// The installed program: `cmake --install` into a prefix of the test's own puts both programs, the
// menu entry and its icon there, the desktop finds the icon by the entry's name for it, and the
// entry's command line, run from the installed programs alone, brings up the ghost's window beside
// the installed stand-in.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>

#include "startup.h"
#include "support/bus.h"
#include "support/desktop.h"
#include "support/display.h"
#include "support/program.h"
#include "support/temp.h"
#include "util/process.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

namespace brumeau {
namespace {

using namespace std::chrono_literals;

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

TEST(Install, PutsBothProgramsTheMenuEntryAndItsIconUnderThePrefixAndTheEntryStartsTheProgram) {
  test::TempDir prefix;
  SpawnOptions install;
  install.argv = {BRUMEAU_CMAKE_COMMAND, "--install", BRUMEAU_BINARY_DIR, "--prefix",
                  prefix.path().string()};
  install.pipe_stdout = true;
  install.pipe_stderr = true;
  auto installed = run_process(install);
  ASSERT_TRUE(installed.has_value());
  ASSERT_TRUE(WIFEXITED(installed->status) && WEXITSTATUS(installed->status) == 0)
      << installed->out << installed->err;

  auto bin = prefix.path() / "bin";
  EXPECT_TRUE(is_executable_file(bin / "brumeau"));
  EXPECT_TRUE(is_executable_file(bin / "brumeau-shell-x11"));
  // Only the prefix and the system's folders on PATH: nothing of the build can stand in. GLib, as
  // a desktop does, takes an entry whose command is not on PATH for a broken one.
  test::ScopedEnv path_env("PATH", bin.string() + ":/usr/bin:/bin");
  auto entry_path = prefix.path() / "share/applications/brumeau.desktop";
  GDesktopAppInfo* entry = g_desktop_app_info_new_from_filename(entry_path.c_str());
  ASSERT_NE(entry, nullptr) << "no valid application entry at " << entry_path;
  std::string name = g_app_info_get_name(G_APP_INFO(entry));
  std::string command = g_app_info_get_commandline(G_APP_INFO(entry));
  bool hidden = g_desktop_app_info_get_nodisplay(entry) || g_desktop_app_info_get_is_hidden(entry);
  GIcon* icon = g_app_info_get_icon(G_APP_INFO(entry));
  if (icon != nullptr) g_object_ref(icon);
  g_object_unref(entry);
  EXPECT_EQ(name, "Brumeau");
  // The same command as the autostart entry that the program writes for itself.
  ASSERT_EQ(command, "brumeau");
  EXPECT_FALSE(hidden);

  // The menu looks the entry's icon up in the icon themes under the prefix, beside the system's
  // own (where the hicolor theme says which folders it has), and finds the installed PNG: the
  // icon the program gives its windows.
  ASSERT_NE(icon, nullptr) << "the entry names no icon";
  auto icon_path = prefix.path() / "share/icons/hicolor/32x32/apps/brumeau.png";
  GtkIconTheme* theme = gtk_icon_theme_new();
  const std::string themes = (prefix.path() / "share/icons").string();
  const char* search[] = {themes.c_str(), "/usr/share/icons"};
  gtk_icon_theme_set_search_path(theme, search, 2);
  GtkIconInfo* found = gtk_icon_theme_lookup_by_gicon(theme, icon, 32, GtkIconLookupFlags(0));
  g_object_unref(icon);
  g_object_unref(theme);
  ASSERT_NE(found, nullptr) << "no icon theme has the entry's icon";
  EXPECT_EQ(std::filesystem::path(gtk_icon_info_get_filename(found)), icon_path);
  g_object_unref(found);
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(icon_path.c_str(), &error);
  ASSERT_NE(pixbuf, nullptr) << error->message;
  const webshell::Icon drawn = default_icon();
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), drawn.width);
  EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), drawn.height);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  if (gdk_pixbuf_get_width(pixbuf) == drawn.width &&
      gdk_pixbuf_get_height(pixbuf) == drawn.height && gdk_pixbuf_get_n_channels(pixbuf) == 4) {
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    size_t differing = 0;
    for (int y = 0; y < drawn.height; ++y)
      for (int x = 0; x < drawn.width * 4; ++x)
        if (pixels[y * stride + x] != drawn.rgba[static_cast<size_t>(y * drawn.width * 4 + x)])
          ++differing;
    EXPECT_EQ(differing, 0u) << "the installed icon is not the one the program draws";
  }
  g_object_unref(pixbuf);

  test::Xvfb display;
  test::PrivateBus bus;
  test::TempDir home;
  test::TempDir runtime;
  const auto env =
      test::program_environment({display.display(), bus.address(), home.path(), runtime.path()});

  test::RunningProgram standin({"brumeau-shell-x11"}, env);
  EXPECT_TRUE(bus.wait_for_name("org.corvane.Brumeau", true, 60s)) << "the stand-in is not up";

  test::RunningProgram program({command}, env);
  EXPECT_TRUE(test::window_maps(display.display(), "brumeau-overlay", 120s)) << "no overlay window";

  EXPECT_EQ(program.terminate(), 0) << program.err();
  EXPECT_EQ(program.err().find("panicked"), std::string::npos) << program.err();
  EXPECT_EQ(standin.terminate(), 0) << standin.err();
}

}  // namespace
}  // namespace brumeau
