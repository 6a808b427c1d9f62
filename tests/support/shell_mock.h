#pragma once
// The stand-in desktop-shell extension on a private bus, its recorded calls and its signals, and
// helpers to run link threads and read what they write to standard error.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shell_bridge/link.h"
#include "support/bus.h"

namespace brumeau::test {

class ShellExtension {
 public:
  // `parameters` is the template's JSON parameters ("" for the defaults).
  explicit ShellExtension(PrivateBus& bus, std::string parameters = "");
  void start();
  void stop();

  // Calls received since the last clear, as "Method(arg, arg)" with GVariant-printed arguments.
  std::vector<std::string> calls();
  void clear_calls();
  // Waits until at least `count` calls were received; returns them.
  std::vector<std::string> wait_for_calls(
      size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Waits until a call that starts with `prefix` (such as "Place(") was received.
  bool wait_for_call(const std::string& prefix,
                     std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Emits `name` from the extension's object, broadcast; `args` are floating GVariants.
  void emit(const std::string& name, const std::string& signature, std::vector<GVariant*> args);
  // Replaces a method of the extension.
  void set_method(const std::string& name, const std::string& in, const std::string& out,
                  const std::string& code);
  // The next call of the method `name` gets no reply while the extension runs; later calls are
  // answered as before (a set_method after this undoes it).
  void hold_next(const std::string& name);

 private:
  PrivateBus& bus_;
  std::string parameters_;
  std::optional<DbusMock> mock_;
};

// Runs a link loop with a short wait on a thread of its own, until the object goes.
class LinkThread {
 public:
  LinkThread(webshell::Shell& shell, ShellListener listener,
             std::chrono::milliseconds delay = std::chrono::milliseconds(100));
  ~LinkThread();

 private:
  std::jthread thread_;
};

// Sends what the process writes to standard error into a file, for the object's life.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string text();
  // How many lines start with `prefix`.
  size_t count_lines(const std::string& prefix);

 private:
  TempDir dir_;
  int saved_ = -1;
};

// Polls `done` every 10 ms until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

// The unique names on the bus, the bus itself excluded.
std::vector<std::string> unique_names(PrivateBus& bus);

}  // namespace brumeau::test
