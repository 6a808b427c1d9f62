/*
 * Drives the fake desktop-shell extension, which DbusMock runs from the shell_extension.py
 * template under SHELL_NAME on a private bus, through the mock's org.freedesktop.DBus.Mock control
 * interface. That interface reads and clears recorded calls, emits signals, replaces methods and
 * holds replies. LinkThread runs run_shell_link_until on its own std::jthread and stops it on
 * destruction, and StderrCapture points file descriptor 2 at a file in a temporary folder for its
 * life. wait_until is the shared 10 ms polling loop behind the wait methods, and unique_names
 * lists the connections on the bus.
 */
#include "support/shell_mock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

namespace brumeau::test {

ShellExtension::ShellExtension(PrivateBus& bus, std::string parameters)
    : bus_(bus), parameters_(std::move(parameters)) {
  // The mock starts at construction; stop() and start() can later restart it on the same bus with
  // the same parameters.
  start();
}

void ShellExtension::start() {
  // The fake serves the interface as its description file gives it.
  nlohmann::json parameters =
      parameters_.empty() ? nlohmann::json::object() : nlohmann::json::parse(parameters_);
  // Set after parsing, so it replaces any "interface" key that the caller's parameters hold.
  parameters["interface"] = BRUMEAU_SHELL_INTERFACE_FILE;
  std::vector<std::string> args{"--template", BRUMEAU_FAKES_DIR "/shell_extension.py",
                                "--parameters", parameters.dump()};
  // emplace destroys a mock that is already held before it builds the new one.
  mock_.emplace(bus_, args, false, SHELL_NAME);
}

void ShellExtension::stop() {
  if (mock_) mock_->stop();
  mock_.reset();
  // Runs after reset, so the mock is already stopped when the name is awaited; it also runs when
  // no mock was held.
  bus_.wait_for_name(SHELL_NAME, false);
}

std::vector<std::string> ShellExtension::calls() {
  auto result = call_method(bus_.connection(), SHELL_NAME, SHELL_PATH, "org.freedesktop.DBus.Mock",
                            "GetCalls", nullptr);
  std::vector<std::string> out;
  // A failed call, for example while the mock is down, gives an empty list rather than an error,
  // so the wait methods keep polling.
  if (result.reply == nullptr) return out;
  GVariantIter* iter = nullptr;
  g_variant_get(result.reply, "(a(tsav))", &iter);
  guint64 when = 0;
  const gchar* method = nullptr;
  GVariantIter* args = nullptr;
  // Each record is (timestamp, method, arguments). &s borrows the name from the reply, while each
  // args iterator is new and is freed below. A call Place(3, "x") comes out as "Place(3, 'x')",
  // because GVariant's text form quotes strings singly.
  while (g_variant_iter_next(iter, "(t&sav)", &when, &method, &args)) {
    std::string line = std::string(method) + "(";
    GVariant* arg = nullptr;
    bool first = true;
    while (g_variant_iter_next(args, "v", &arg)) {
      gchar* text = g_variant_print(arg, FALSE);
      line += (first ? "" : ", ") + std::string(text);
      first = false;
      g_free(text);
      g_variant_unref(arg);
    }
    g_variant_iter_free(args);
    out.push_back(line + ")");
  }
  g_variant_iter_free(iter);
  return out;
}

void ShellExtension::clear_calls() {
  call_method(bus_.connection(), SHELL_NAME, SHELL_PATH, "org.freedesktop.DBus.Mock", "ClearCalls",
              nullptr);
}

std::vector<std::string> ShellExtension::wait_for_calls(size_t count,
                                                        std::chrono::milliseconds limit) {
  std::vector<std::string> seen;
  // seen is reassigned on every poll, so on timeout it holds the last list read, which may be
  // shorter than count.
  wait_until([&] { return (seen = calls()).size() >= count; }, limit);
  return seen;
}

bool ShellExtension::wait_for_call(const std::string& prefix, std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        // Searches every call since the last clear, so a matching call made before this wait also
        // counts.
        for (const auto& call : calls())
          if (call.starts_with(prefix)) return true;
        return false;
      },
      limit);
}

void ShellExtension::emit(const std::string& name, const std::string& signature,
                          std::vector<GVariant*> args) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("av"));
  // The builder sinks the floating args, and g_variant_new with "av" ends the builder, so the
  // caller gives up the args.
  for (GVariant* a : args) g_variant_builder_add(&builder, "v", a);
  // The empty first string leaves the interface to the mock's default.
  auto result = call_method(
      bus_.connection(), SHELL_NAME, SHELL_PATH, "org.freedesktop.DBus.Mock", "EmitSignal",
      g_variant_new("(sssav)", "", name.c_str(), signature.c_str(), &builder));
  // Errors throw here, while calls() and clear_calls() absorb them.
  if (!result.error.empty()) throw std::runtime_error("EmitSignal failed: " + result.error);
}

void ShellExtension::set_method(const std::string& name, const std::string& in,
                                const std::string& out, const std::string& code) {
  auto result = call_method(
      bus_.connection(), SHELL_NAME, SHELL_PATH, "org.freedesktop.DBus.Mock", "AddMethod",
      g_variant_new("(sssss)", "", name.c_str(), in.c_str(), out.c_str(), code.c_str()));
  if (!result.error.empty()) throw std::runtime_error("AddMethod failed: " + result.error);
}

void ShellExtension::hold_next(const std::string& name) {
  auto result = call_method(bus_.connection(), SHELL_NAME, SHELL_PATH, "org.freedesktop.DBus.Mock",
                            "HoldNext", g_variant_new("(s)", name.c_str()));
  if (!result.error.empty()) throw std::runtime_error("HoldNext failed: " + result.error);
}

LinkThread::LinkThread(webshell::Shell& shell, ShellListener listener,
                       std::chrono::milliseconds delay)
    : thread_([&shell, listener = std::move(listener), delay](std::stop_token stop) {
        run_shell_link_until(shell, listener, delay, stop);
      }) {}

LinkThread::~LinkThread() {
  // Requests stop, then blocks in join until run_shell_link_until returns.
  thread_.request_stop();
  thread_.join();
}

StderrCapture::StderrCapture() {
  // Flushes first so that text stdio buffered before the swap goes to the old target.
  std::fflush(stderr);
  saved_ = dup(STDERR_FILENO);
  int fd = open((dir_.path() / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // After dup2, descriptor 2 refers to the file, so the separate descriptor can be closed.
  dup2(fd, STDERR_FILENO);
  close(fd);
}

StderrCapture::~StderrCapture() {
  // Flushes before restoring, so buffered text lands in the file and not on the real standard
  // error.
  std::fflush(stderr);
  dup2(saved_, STDERR_FILENO);
  close(saved_);
}

std::string StderrCapture::text() {
  // Without this flush, text still buffered in stdio would be missing from the read.
  std::fflush(stderr);
  return read_file(dir_.path() / "stderr");
}

size_t StderrCapture::count_lines(const std::string& prefix) {
  std::istringstream in(text());
  size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    // rfind at position 0 is a prefix test, and an empty prefix counts every line; for lines "ab",
    // "a" and "b", the prefix "a" gives 2.
    if (line.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // done is tried before the deadline check, so a zero limit still gets one try.
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> unique_names(PrivateBus& bus) {
  auto result = call_method(bus.connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "ListNames", nullptr);
  std::vector<std::string> out;
  if (result.reply == nullptr) return out;
  GVariantIter* iter = nullptr;
  g_variant_get(result.reply, "(as)", &iter);
  const gchar* name = nullptr;
  while (g_variant_iter_next(iter, "&s", &name)) {
    // ListNames also returns well-known names such as org.freedesktop.DBus, and only unique names
    // start with ':'.
    if (name[0] == ':') out.emplace_back(name);
  }
  g_variant_iter_free(iter);
  return out;
}

}  // namespace brumeau::test
