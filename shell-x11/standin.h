#pragma once
// The stand-in for the desktop-shell extension: owns org.corvane.Brumeau on the session bus,
// answers the program's calls with the X server's help and emits what the user does as signals.
// Main thread only.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "popups.h"
#include "util/glib_ptr.h"
#include "xscreen.h"

namespace brumeau::x11shell {

inline constexpr const char* BUS_NAME = "org.corvane.Brumeau";
inline constexpr const char* OBJECT_PATH = "/org/corvane/Brumeau";
inline constexpr const char* INTERFACE_NAME = "org.corvane.Brumeau";

// The placeholder of the question prompt opened by the shortcut.
inline constexpr const char* QUESTION_PLACEHOLDER = "Pose ta question à Brumeau…";
// The line above its field.
inline constexpr const char* QUESTION_LABEL = "Pose ta question à Brumeau";

struct StandInOptions {
  // Where screenshots go; the runtime folder when empty.
  std::filesystem::path capture_folder;
  // How often the pointer is looked at (60 Hz).
  std::chrono::milliseconds pointer_interval{16};
  // Grab Super+Shift+B (question) and Super+Shift+V (push-to-talk) on the root window.
  bool shortcuts = true;
};

// The program a window of the stand-in was shown for, watched on the bus: when that program
// leaves it, `gone` runs once, so that no field stays on screen with buttons that answer nobody.
// One program at a time: following another one forgets the last.
class CallerWatch {
 public:
  explicit CallerWatch(std::function<void()> gone) : gone_(std::move(gone)) {}
  ~CallerWatch() { forget(); }
  CallerWatch(const CallerWatch&) = delete;
  CallerWatch& operator=(const CallerWatch&) = delete;

  // `caller` is the unique bus name that sent the call; null (not from a message bus) is none.
  void follow(GDBusConnection* connection, const char* caller);
  void forget();

 private:
  static void on_vanished(GDBusConnection*, const char*, gpointer self);
  std::function<void()> gone_;
  std::string caller_;
  guint watch_ = 0;
};

class StandIn {
 public:
  StandIn(GdkDisplay* display, StandInOptions options);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // Connects to the session bus, exports the object and asks for the name. `ended` runs once,
  // later, with the reason when the name cannot be had or is lost, or the bus goes away.
  std::expected<void, std::string> start(std::function<void(std::string)> ended);
  bool owns_name() const { return owns_name_; }

  // What the two shortcuts do.
  void open_question_prompt();
  void talk();

  XScreen& screen() { return screen_; }
  Prompt& prompt() { return prompt_; }
  FollowUp& follow_up() { return follow_up_; }

 private:
  static void on_method(GDBusConnection*, const char* sender, const char* path,
                        const char* interface, const char* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self);
  static void on_name_acquired(GDBusConnection*, const char*, gpointer self);
  static void on_name_lost(GDBusConnection*, const char*, gpointer self);
  static void on_closed(GDBusConnection*, gboolean, GError*, gpointer self);
  static gboolean on_poll(gpointer self);
  void handle(const std::string& method, const char* sender, GVariant* parameters,
              GDBusMethodInvocation* invocation);

  // A method's reply body (null for none), or the D-Bus error it fails with.
  struct DBusError {
    const char* name;
    std::string message;
  };
  using Reply = std::expected<GVariant*, DBusError>;
  // The reply to a call of `method` of the interface.
  Reply answer(const std::string& method, GVariant* parameters);
  static GDBusInterfaceInfo* interface_info();
  Reply screenshot(GVariant* parameters);
  Reply get_pointer(GVariant* parameters);
  Reply monitor_at(GVariant* parameters);
  Reply open_prompt(GVariant* parameters);
  Reply place(GVariant* parameters);
  Reply show_follow_up(GVariant* parameters);
  Reply hide_follow_up(GVariant* parameters);
  void emit(const char* signal, GVariant* body);
  void end(std::string reason);
  void begin_watching();

  StandInOptions options_;
  XScreen screen_;
  Prompt prompt_;
  FollowUp follow_up_;
  CallerWatch prompt_caller_;
  CallerWatch follow_up_caller_;
  util::GPtr<GDBusConnection> connection_;
  guint registration_ = 0;
  guint owner_ = 0;
  guint poll_ = 0;
  gulong closed_handler_ = 0;
  bool owns_name_ = false;
  bool watching_ = false;
  std::optional<Point> last_pointer_;
  std::function<void(std::string)> ended_;
};

}  // namespace brumeau::x11shell
