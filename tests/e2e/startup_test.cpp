// The whole program: it starts on a virtual display with a private session bus and an empty home,
// stays up, and leaves with status 0 through the shell's exit path when the session ends it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>

#include "support/bus.h"
#include "support/display.h"
#include "support/temp.h"
#include "util/process.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

namespace brumeau {
namespace {

using namespace std::chrono_literals;

bool has_window_named(Display* x, Window window, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(x, window, &name) && name) {
    bool same = title == name;
    XFree(name);
    if (same) return true;
  }
  Window root, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  bool found = false;
  if (XQueryTree(x, window, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !found; ++i)
      found = has_window_named(x, children[i], title);
    if (children) XFree(children);
  }
  return found;
}

bool overlay_appears(const std::string& display, std::chrono::milliseconds limit) {
  Display* x = XOpenDisplay(display.c_str());
  if (!x) return false;
  // Windows come and go while the tree is walked; a vanished one is simply not it.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool found = false;
  while (!found && std::chrono::steady_clock::now() < deadline) {
    found = has_window_named(x, DefaultRootWindow(x), "brumeau-overlay");
    if (!found) std::this_thread::sleep_for(50ms);
  }
  XCloseDisplay(x);
  return found;
}

TEST(Program, RunsAndEndsWithStatusZeroOnSigterm) {
  const char* binary = std::getenv("BRUMEAU_BINARY");
  ASSERT_NE(binary, nullptr);
  test::Xvfb display;
  test::PrivateBus bus;
  test::TempDir home;
  test::TempDir runtime;

  SpawnOptions options;
  options.argv = {binary};
  auto env = environment_without({"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "HOME", "XDG_RUNTIME_DIR",
                                  "BRUMEAU_BACKEND_URL", "BRUMEAU_DEV", "WAYLAND_DISPLAY"});
  env.push_back("DISPLAY=" + display.display());
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
  env.push_back("HOME=" + home.path().string());
  env.push_back("XDG_RUNTIME_DIR=" + runtime.path().string());
  env.push_back("NO_AT_BRIDGE=1");
  options.env = env;
  options.pipe_stderr = true;
  auto child = Child::spawn(options);
  ASSERT_TRUE(child.has_value());

  // Up: the overlay window is on the display, and the program stays for a few seconds more.
  ASSERT_TRUE(overlay_appears(display.display(), 60s)) << "no overlay window";
  std::this_thread::sleep_for(2s);
  int status = 0;
  ASSERT_EQ(waitpid(child->pid(), &status, WNOHANG), 0) << "the program ended on its own";

  child->kill(SIGTERM);
  std::string err;
  auto ended = child->communicate("", nullptr, [&](std::string_view chunk) { err.append(chunk); });
  ASSERT_TRUE(ended.has_value());
  auto waited = child->wait();
  ASSERT_TRUE(waited.has_value());
  ASSERT_TRUE(WIFEXITED(*waited)) << "ended by signal " << WTERMSIG(*waited) << "\n" << err;
  EXPECT_EQ(WEXITSTATUS(*waited), 0) << err;
  EXPECT_EQ(err.find("panicked"), std::string::npos) << err;
  EXPECT_EQ(err.find("Failed to setup app"), std::string::npos) << err;
  EXPECT_EQ(err.find("CRITICAL"), std::string::npos) << err;
  // The tray icon's private folder goes with the program.
  for (const auto& entry : std::filesystem::directory_iterator(runtime.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("brumeau-tray-")) << entry.path();
}

}  // namespace
}  // namespace brumeau
