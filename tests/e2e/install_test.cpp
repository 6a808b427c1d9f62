// The installed program: `cmake --install` into a prefix of the test's own puts both programs and
// the menu entry there, and the entry's command line, run from the installed programs alone,
// brings up the ghost's window beside the installed stand-in.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>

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

TEST(Install, PutsBothProgramsAndTheMenuEntryUnderThePrefixAndTheEntryStartsTheProgram) {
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
  g_object_unref(entry);
  EXPECT_EQ(name, "Brumeau");
  // The same command as the autostart entry that the program writes for itself.
  ASSERT_EQ(command, "brumeau");
  EXPECT_FALSE(hidden);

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
