#pragma once
// A desktop for the tests that work with windows of other programs: helpers that end with the
// test process, openbox, the real accessibility bus, and the GTK form window
// (tests/fakes/a11y_target.py) that the accessibility script reads and fills.
#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/bus.h"
#include "support/display.h"
#include "support/question_rig.h"
#include "support/temp.h"
#include "util/process.h"

namespace brumeau::test {

// A helper program that ends with the test process however that ends (ctest's time-out, GDK's
// exit on an X error), and keeps off the test's output, which an orphan would otherwise hold open
// under ctest: its standard output goes to the null device, its standard error to `err`.
SpawnOptions quiet_helper(const std::vector<std::string>& argv,
                          const std::string& err = "/dev/null");

// xdotool with `args` on the process's DISPLAY; a test failure when it cannot run or fails.
void xdotool(std::vector<std::string> args);

// Whether a window titled `title` is mapped on `display` within `limit`, looked for on a
// connection of its own.
bool window_maps(const std::string& display, const std::string& title,
                 std::chrono::milliseconds limit);

// openbox on `display`, up once it has taken the screen, and ended with the object. On a loaded
// machine an openbox now and then never gets the screen: a fresh one is started then, three tries
// in all, before the constructor throws.
class Openbox {
 public:
  explicit Openbox(const std::string& display);
  ~Openbox();
  Openbox(const Openbox&) = delete;
  Openbox& operator=(const Openbox&) = delete;

 private:
  std::optional<Child> child_;
};

// Waits until the accessibility bus answers on the session bus of `connection`. The launcher
// comes up on first use and may be slow to start; the last error when it never answered.
std::expected<void, std::string> wait_for_accessibility_bus(
    GDBusConnection* connection, std::chrono::milliseconds limit = std::chrono::seconds(60));

// The accessibility script as the program runs it, with more than the program's 2 s: on a loaded
// machine the interpreter's start alone can take that long, and these tests are about what the
// script does, not how fast.
std::expected<std::string, std::string> patient_script(std::span<const std::string_view> args);
std::expected<std::string, std::string> patient_script(
    std::initializer_list<std::string_view> args);

// What the form window last wrote to `path`; an empty object before it wrote anything.
nlohmann::json form_state(const std::filesystem::path& path);

// The form window, `variant` of tests/fakes/a11y_target.py, writing its state to `state_path`;
// ready once the accessibility script sees it as the active window. It runs Debian's
// /usr/bin/python3 and needs DISPLAY and the session bus. Ended with the object; the constructor
// throws when it never became active.
class FormWindow {
 public:
  explicit FormWindow(std::filesystem::path state_path, const std::string& variant = "form",
                      const std::string& title = "Formulaire d'essai");
  ~FormWindow();
  FormWindow(const FormWindow&) = delete;
  FormWindow& operator=(const FormWindow&) = delete;

  nlohmann::json state() const { return form_state(state_path_); }
  // Waits until the recorded state satisfies `check`.
  bool state_becomes(const std::function<bool(const nlohmann::json&)>& check,
                     std::chrono::milliseconds limit) const;
  // Sends the window's process `signal` (SIGUSR1: the "club" form grows a field).
  void signal(int signal);
  // Closes the window: its process ends, and the window goes from the accessibility bus.
  void close();

 private:
  std::filesystem::path state_path_;
  std::optional<Child> child_;
};

// The world of the end-to-end question tests, set in the environment for the object's life so
// that every helper and the program inherit it: a runtime folder; the accessibility bridge left
// on, as the form window must be on the bus; a PATH whose tests/fakes/patient gives the program's
// accessibility runs more than their 2 s, which a loaded machine can use up in the interpreter's
// start (these tests are about what the runs do, not how fast), and which otherwise stays as it
// was, so that a python3 without gi found first (pyenv's, a virtualenv's) is first here too: the
// program runs the interpreter the build found; a display; a session bus; and the home of the
// scripted `claude`.
struct QuestionDesktop {
  TempDir runtime;
  ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.path().string()};
  ScopedEnv bridge{"NO_AT_BRIDGE", std::nullopt};
  ScopedEnv path{"PATH", std::string(BRUMEAU_FAKES_DIR "/patient:") + std::getenv("PATH")};
  Xvfb xvfb;
  ScopedEnv display{"DISPLAY", xvfb.display()};
  PrivateBus bus;
  ScopedEnv session{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
  ScriptedClaudeHome claude;
  ScopedEnv home{"HOME", claude.home().string()};
  ScopedEnv plan{"FAKE_CLAUDE_PLAN", claude.plan().string()};
  ScopedEnv record{"FAKE_CLAUDE_RECORD", claude.record().string()};
};

}  // namespace brumeau::test
