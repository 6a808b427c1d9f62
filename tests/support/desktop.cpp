/*
 * Starts and drives the pieces of a test desktop: helper processes run through a shell with a
 * parent-death signal and quiet output, an openbox window manager, and a python form window whose
 * state a JSON file holds. It also polls for a mapped X window and for the accessibility bus.
 * Every owned child ends the same way, SIGTERM then wait, and each wait polls against a deadline.
 */
#include "support/desktop.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <stdexcept>
#include <thread>

#include "agent/agent.h"
#include "support/bus.h"
#include "support/display.h"
#include "support/shell_mock.h"
#include "support/temp.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

namespace brumeau::test {

using namespace std::chrono_literals;

namespace {
// Whether a window titled `title` is mapped somewhere under `window`.
bool mapped_window_named(Display* x, Window window, const std::string& title) {
  char* name = nullptr;
  // Depth first: a window matches only if its name equals the title and it is viewable; otherwise
  // its children are searched, stopping at the first match.
  if (XFetchName(x, window, &name) && name) {
    bool same = title == name;
    XFree(name);
    XWindowAttributes attributes;
    if (same && XGetWindowAttributes(x, window, &attributes) && attributes.map_state == IsViewable)
      return true;
  }
  Window root, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  bool found = false;
  if (XQueryTree(x, window, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !found; ++i)
      found = mapped_window_named(x, children[i], title);
    if (children) XFree(children);
  }
  return found;
}

void end(std::optional<Child>& child) {
  if (!child) return;
  child->kill(SIGTERM);
  (void)child->wait();
  child.reset();
}
}  // namespace

SpawnOptions quiet_helper(const std::vector<std::string>& argv, const std::string& err) {
  // exec makes the shell become setpriv, which in turn runs the program, so the spawned child's
  // pid is the helper itself and signals sent to it reach the helper directly.
  std::string command = "exec setpriv --pdeathsig TERM --";
  for (const auto& arg : argv) {
    std::string quoted;
    // Each argument is single-quoted with an inner quote written as '\'', so it's becomes
    // 'it'\''s' and the shell passes every argument unchanged.
    for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += " '" + quoted + "'";
  }
  command += " >/dev/null 2>'" + err + "'";
  SpawnOptions options;
  options.argv = {"sh", "-c", command};
  return options;
}

void xdotool(std::vector<std::string> args) {
  SpawnOptions options;
  options.argv = {"xdotool"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.pipe_stderr = true;
  auto done = run_process(options);
  // A failed ASSERT here ends only this function, not the calling test.
  ASSERT_TRUE(done.has_value()) << "xdotool did not run";
  ASSERT_EQ(done->status, 0) << "xdotool failed: " << done->err;
}

bool window_maps(const std::string& display, const std::string& title,
                 std::chrono::milliseconds limit) {
  Display* x = XOpenDisplay(display.c_str());
  if (!x) return false;
  // Windows come and go while the tree is walked; a vanished one is simply not it.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool found = false;
  while (!found && std::chrono::steady_clock::now() < deadline) {
    found = mapped_window_named(x, DefaultRootWindow(x), title);
    if (!found) std::this_thread::sleep_for(50ms);
  }
  XCloseDisplay(x);
  return found;
}

Openbox::Openbox(const std::string& display) {
  auto env = environment_without({"DISPLAY"});
  env.push_back("DISPLAY=" + display);
  // Up to three tries, each ending the previous openbox before starting another and giving it 20s
  // to take the screen; after the third failure no child is left and the constructor throws.
  for (int attempt = 0; attempt < 3; ++attempt) {
    end(child_);
    SpawnOptions options = quiet_helper({"openbox", "--sm-disable"});
    options.env = env;
    auto started = Child::spawn(options);
    if (!started) throw std::runtime_error("cannot start openbox");
    child_.emplace(std::move(*started));
    if (wait_until([&] { return window_manager_runs(display); }, 20s)) return;
  }
  end(child_);
  throw std::runtime_error("openbox never took the screen");
}

Openbox::~Openbox() { end(child_); }

std::expected<void, std::string> wait_for_accessibility_bus(GDBusConnection* connection,
                                                            std::chrono::milliseconds limit) {
  std::string error = "no answer";
  bool up = wait_until(
      [&] {
        auto reply = call_method(connection, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                 "GetAddress", nullptr);
        // Keeps the latest failure's message for the error text; "no answer" remains when no
        // failure was recorded.
        if (reply.reply == nullptr) error = reply.error;
        return reply.reply != nullptr;
      },
      limit);
  if (!up) return std::unexpected("no accessibility bus: " + error);
  return {};
}

std::expected<std::string, std::string> patient_script(std::span<const std::string_view> args) {
  return run_accessibility_script_within("30", args);
}

std::expected<std::string, std::string> patient_script(
    std::initializer_list<std::string_view> args) {
  // Views the list's elements as a span, which stays valid until this call returns.
  return patient_script(std::span(args.begin(), args.size()));
}

nlohmann::json form_state(const std::filesystem::path& path) {
  try {
    // A missing, empty or half-written file yields an empty object instead of an exception, so
    // pollers simply try again.
    return nlohmann::json::parse(read_file(path));
  } catch (const std::exception&) {
    return nlohmann::json::object();
  }
}

FormWindow::FormWindow(std::filesystem::path state_path, const std::string& variant,
                       const std::string& title)
    : state_path_(std::move(state_path)) {
  const std::string err = state_path_.string() + ".err";
  auto started = Child::spawn(quiet_helper({"/usr/bin/python3", BRUMEAU_FAKES_DIR "/a11y_target.py",
                                            variant, state_path_.string(), title},
                                           err));
  if (!started) throw std::runtime_error("cannot start the form window");
  child_.emplace(std::move(*started));
  // The title is JSON-encoded with non-ASCII characters kept as they are, e.g. Form gives
  // "window": "Form", as the text searched for in the list output.
  const std::string listed = "\"window\": " + nlohmann::json(title).dump(-1, ' ', false) + ",";
  bool active = wait_until(
      [&] {
        auto out = patient_script({"list"});
        return out && out->find(listed) != std::string::npos;
      },
      60s);
  // On timeout the form process is ended first, and its standard error file is added to the
  // exception's message.
  if (!active) {
    end(child_);
    throw std::runtime_error("the form window never became active\n" + read_file(err));
  }
}

FormWindow::~FormWindow() { end(child_); }

void FormWindow::signal(int signal) {
  // Sends the signal without waiting; close or the destructor still waits for the process
  // afterwards.
  if (child_) child_->kill(signal);
}

void FormWindow::close() { end(child_); }

bool FormWindow::state_becomes(const std::function<bool(const nlohmann::json&)>& check,
                               std::chrono::milliseconds limit) const {
  return wait_until([&] { return check(state()); }, limit);
}

}  // namespace brumeau::test
