#pragma once
// A bus name of the test's own, served by the test itself: for benchmarks that stand in for the
// extension on a private bus without a python3-dbusmock process between them and the program.
#include <gio/gio.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace brumeau::test {

class NameOwner {
 public:
  // Answers a call of `method` with `args` through `invocation`.
  using CallHandler =
      std::function<void(const char* method, GVariant* args, GDBusMethodInvocation* invocation)>;

  // Connects to the bus at `address`, serves at `path` the first interface of `introspection`
  // with `on_call` (run on the main context, which the caller iterates) and takes `name`; the
  // error's text when any of it fails or the name is taken.
  static std::expected<std::unique_ptr<NameOwner>, std::string> start(
      const std::string& address, const std::string& name, const std::string& path,
      const std::string& introspection, CallHandler on_call);
  // Closing the connection drops the name and the object with it.
  ~NameOwner();
  NameOwner(const NameOwner&) = delete;
  NameOwner& operator=(const NameOwner&) = delete;

  // Broadcasts the signal `member` of the served interface from its path; any thread.
  bool emit(const char* member, GVariant* args);
  // Waits until everything emitted so far is written to the bus.
  void flush();

 private:
  NameOwner() = default;
  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* method, GVariant* args, GDBusMethodInvocation* invocation,
                             gpointer self);

  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  std::string path_;
  CallHandler on_call_;
};

}  // namespace brumeau::test
