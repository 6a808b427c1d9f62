// The X11 stand-in for the desktop-shell extension, against a real X server (Xvfb with openbox),
// a private session bus, xdotool for the pointer and the keyboard, and the program's own link:
// its listeners, request pump and queries talk to the stand-in as they would to the extension.
// GoogleTest before Xlib, whose macros (None, Bool, ...) would break its templates.
#include <gtest/gtest.h>

#include "support/bus.h"
#include "support/fake_shell.h"
#include "support/signals.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdkx.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "assistant/listeners.h"
#include "shell_bridge/bridge.h"
#include "shell_bridge/capture.h"
#include "shell_bridge/link.h"
#include "shell_bridge/listeners.h"
#include "shell_x11_harness.h"
#include "standin.h"

namespace brumeau::test::x11 {
namespace {

using x11shell::FollowUp;

// One X server, window manager and session bus per test process; GTK can only be set up once.
struct Environment {
  Xvfb server{screen_geometry()};
  Display* x = nullptr;
  std::optional<Openbox> wm;
  PrivateBus bus;
  TempDir runtime;

  Environment() {
    setenv("DISPLAY", server.display().c_str(), 1);
    x = XOpenDisplay(server.display().c_str());
    if (x == nullptr) throw std::runtime_error("cannot open the test display");
    wm.emplace(server.display());
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    // No accessibility bus for these windows: GTK would start one on the private bus.
    setenv("NO_AT_BRIDGE", "1", 1);
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("gtk_init failed");
  }
};

Environment& environment() {
  // Lives until the process exits, like GTK's display on it; its servers end with it.
  static Environment env;
  return env;
}

// Runs one of the program's listeners (or the request pump) on a link thread, as the program does.
class Link {
 public:
  Link(webshell::Shell& shell, ShellListener listener) {
    thread_ = std::thread([this, &shell, listener = std::move(listener)] {
      run_shell_link_until(shell, listener, 50ms, stop_.get_token());
      finished_ = true;
    });
  }
  ~Link() {
    stop_.request_stop();
    // The stand-in lives on this thread: keep it answering while the link winds down.
    pump_until([this] { return finished_.load(); }, 20s);
    thread_.join();
  }

 private:
  std::stop_source stop_;
  std::atomic<bool> finished_ = false;
  std::thread thread_;
};

std::vector<std::string> payloads(FakeShell& shell, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : shell.events())
    if (e.name == name) out.push_back(e.payload);
  return out;
}

bool wait_payloads(FakeShell& shell, const std::string& name, size_t count,
                   std::chrono::milliseconds limit = 10s) {
  return pump_until([&] { return payloads(shell, name).size() >= count; }, limit);
}

// The screen point at the middle of a widget of the stand-in's windows.
std::pair<int, int> centre_of(GtkWidget* widget) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
  int wx = 0, wy = 0, ox = 0, oy = 0;
  gtk_widget_translate_coordinates(widget, toplevel, 0, 0, &wx, &wy);
  gdk_window_get_origin(gtk_widget_get_window(toplevel), &ox, &oy);
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  return {ox + wx + a.width / 2, oy + wy + a.height / 2};
}

void click(GtkWidget* widget) {
  auto [cx, cy] = centre_of(widget);
  xdotool({"mousemove", std::to_string(cx), std::to_string(cy), "click", "1"});
}

// The texts of the labels shown whole above `field` in its window, top to bottom, each with a
// line of its own.
std::string lines_above(GtkWidget* field) {
  GtkWidget* window = gtk_widget_get_toplevel(field);
  int field_top = 0, ignored = 0;
  gtk_widget_translate_coordinates(field, window, 0, 0, &ignored, &field_top);
  std::vector<std::pair<int, std::string>> found;
  std::function<void(GtkWidget*)> visit = [&](GtkWidget* widget) {
    int text_width = 0, text_height = 0;
    if (GTK_IS_LABEL(widget))
      pango_layout_get_pixel_size(gtk_label_get_layout(GTK_LABEL(widget)), &text_width,
                                  &text_height);
    // Counted once laid out with room for all its text.
    if (GTK_IS_LABEL(widget) && gtk_widget_get_mapped(widget) && text_height > 0 &&
        gtk_widget_get_allocated_height(widget) >= text_height &&
        gtk_widget_get_allocated_width(widget) >= text_width) {
      int top = 0;
      gtk_widget_translate_coordinates(widget, window, 0, 0, &ignored, &top);
      if (top + gtk_widget_get_allocated_height(widget) <= field_top)
        found.emplace_back(top, gtk_label_get_text(GTK_LABEL(widget)));
    }
    if (GTK_IS_CONTAINER(widget))
      gtk_container_forall(
          GTK_CONTAINER(widget),
          [](GtkWidget* child, gpointer visit) {
            (*static_cast<std::function<void(GtkWidget*)>*>(visit))(child);
          },
          &visit);
  };
  visit(window);
  std::sort(found.begin(), found.end());
  std::string text;
  for (const auto& [top, line] : found) text += line + "\n";
  return text;
}

bool shown_at(GtkWidget* window, int x, int y) {
  if (!gtk_widget_get_mapped(window)) return false;
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(window), &ox, &oy);
  return ox == x && oy == y;
}

// Whether the X server sends the keyboard to `window` (or to the small focus window GDK keeps
// inside each of its top-levels): GTK's own idea of it can lag behind.
bool has_x_focus(Display* x, GtkWidget* window) {
  if (!gtk_widget_get_mapped(window)) return false;
  Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(window));
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(x, &focus, &revert);
  if (focus == xid) return true;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (focus == 0 || focus == PointerRoot ||
      !XQueryTree(x, focus, &root, &parent, &children, &count))
    return false;
  if (children != nullptr) XFree(children);
  return parent == xid;
}

bool wait_active(GtkWidget* window) {
  Display* x = XOpenDisplay(nullptr);
  bool ok = pump_until(
      [&] { return gtk_window_is_active(GTK_WINDOW(window)) && has_x_focus(x, window); }, 10s);
  XCloseDisplay(x);
  return ok;
}

class ShellX11StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    Environment& env = environment();
    x_ = env.x;
    standin_ = std::make_unique<x11shell::StandIn>(
        gdk_display_get_default(), x11shell::StandInOptions{env.runtime.path(), 16ms, true});
    auto started = standin_->start([this](std::string reason) { ended_ = reason; });
    ASSERT_TRUE(started.has_value()) << started.error();
    ASSERT_TRUE(pump_until([this] { return standin_->owns_name(); })) << ended_;
    client_.emplace(env.bus);
  }
  void TearDown() override {
    client_.reset();
    standin_.reset();
    // The next test's stand-in must find the name free.
    pump_until([] { return false; }, 50ms);
    environment().bus.wait_for_name("org.corvane.Brumeau", false);
  }

  Display* x_ = nullptr;
  std::unique_ptr<x11shell::StandIn> standin_;
  std::optional<Client> client_;
  std::string ended_;
};

TEST_F(ShellX11StandIn, PointerMovesReachThePageAsPointerEventsOnlyWhenThePointerMoves) {
  xdotool({"mousemove", "5", "7"});
  pump_for(100ms);
  FakeShell shell;
  Link link(shell, listen_pointer);
  // The listener asks for the position once when it starts.
  ASSERT_TRUE(wait_payloads(shell, "pointer", 1));
  xdotool({"mousemove", "100", "200"});
  ASSERT_TRUE(wait_payloads(shell, "pointer", 2));
  // Standing still is not a move.
  xdotool({"mousemove", "100", "200"});
  pump_for(300ms);
  xdotool({"mousemove", "640", "10"});
  ASSERT_TRUE(wait_payloads(shell, "pointer", 3));
  pump_for(100ms);
  EXPECT_EQ(payloads(shell, "pointer"),
            (std::vector<std::string>{"[5,7]", "[100,200]", "[640,10]"}));
  EXPECT_EQ(client_->call("GetPointer").value, "(640, 10)");
}

TEST_F(ShellX11StandIn, PlaceRequestsMoveTheOverlayWindow) {
  TestWindow overlay(x_, 40, 40, 300, 160, 0x202020, false, "brumeau-overlay");
  ASSERT_TRUE(pump_until([&] { return overlay.viewable(); }));
  FakeShell shell;
  Link pump(shell, pump_bridge_requests);
  // A burst, as the page sends while the ghost flies: every one is carried out, in order.
  for (int i = 0; i < 5; ++i) send_bridge_request(Place{100 + 50 * i, 60 + 20 * i});
  send_bridge_request(Place{321, 123});
  EXPECT_TRUE(pump_until([&] {
    return overlay.origin() == std::pair{321, 123};
  })) << overlay.origin().first
      << "," << overlay.origin().second;
  EXPECT_TRUE(pump_until([] { return BRIDGE_CHANNEL.pending() == 0; }));
  send_bridge_request(Place{700, 500});
  EXPECT_TRUE(pump_until([&] { return overlay.origin() == std::pair{700, 500}; }));
}

TEST_F(ShellX11StandIn, BadCallsGetErrorRepliesAndTheStandInStaysUp) {
  auto no_window = client_->call("Place", g_variant_new("(ii)", 10, 10));
  EXPECT_EQ(no_window.error,
            "org.corvane.Brumeau.Error.NoWindow: aucune fenêtre « brumeau-overlay » à déplacer");

  // A window that was there and has gone.
  {
    TestWindow overlay(x_, 40, 40, 300, 160, 0x202020, false, "brumeau-overlay");
    ASSERT_TRUE(pump_until([&] { return overlay.viewable(); }));
    EXPECT_TRUE(client_->call("Place", g_variant_new("(ii)", 50, 60)).ok());
  }
  EXPECT_EQ(client_->call("Place", g_variant_new("(ii)", 10, 10))
                .error.rfind("org.corvane.Brumeau.Error.NoWindow: ", 0),
            0u);
  // A new overlay window (the program started again) is found in place of the one that went.
  {
    auto gone =
        std::make_unique<TestWindow>(x_, 40, 40, 300, 160, 0x202020, false, "brumeau-overlay");
    ASSERT_TRUE(pump_until([&] { return gone->viewable(); }));
    EXPECT_TRUE(client_->call("Place", g_variant_new("(ii)", 50, 60)).ok());
    gone.reset();
    TestWindow overlay(x_, 40, 40, 300, 160, 0x202020, false, "brumeau-overlay");
    ASSERT_TRUE(pump_until([&] { return overlay.viewable(); }));
    auto placed = client_->call("Place", g_variant_new("(ii)", 70, 80));
    EXPECT_TRUE(placed.ok()) << placed.error;
    EXPECT_TRUE(pump_until([&] { return overlay.origin() == std::pair{70, 80}; }));
  }

  struct Case {
    int x, y;
  };
  for (auto [x, y] : {Case{100000, 100000}, Case{-1, 10}, Case{10, -1}, Case{SCREEN_WIDTH, 0},
                      Case{0, SCREEN_HEIGHT}, Case{INT32_MIN, INT32_MAX}}) {
    auto reply = client_->call("MonitorAt", g_variant_new("(ii)", x, y));
    EXPECT_EQ(reply.error, "org.corvane.Brumeau.Error.NoMonitor: aucun écran au point (" +
                               std::to_string(x) + ", " + std::to_string(y) + ")");
  }
  // The program's monitor query hands the same error on as its text.
  auto query = off_main([] { return query_monitor_at(5000, 5000); });
  ASSERT_FALSE(query.has_value());
  EXPECT_EQ(query.error(),
            "org.corvane.Brumeau.Error.NoMonitor: aucun écran au point (5000, 5000)");

  // Arguments of the wrong types never reach the stand-in's code.
  EXPECT_EQ(client_->call("Place", g_variant_new("(s)", "x"))
                .error.rfind("org.freedesktop.DBus.Error.InvalidArgs", 0),
            0u);
  EXPECT_FALSE(client_->call("FollowUp", g_variant_new("(ii)", 1, 2)).ok());

  EXPECT_TRUE(client_->call("GetPointer").ok());
  EXPECT_TRUE(ended_.empty());
}

TEST_F(ShellX11StandIn, MonitorQueriesAgreeWithTheScreen) {
  for (auto [x, y] : std::vector<std::pair<int, int>>{
           {0, 0}, {640, 400}, {SCREEN_WIDTH - 1, SCREEN_HEIGHT - 1}}) {
    auto monitor = off_main([x, y] { return query_monitor_at(x, y); });
    ASSERT_TRUE(monitor.has_value()) << monitor.error();
    EXPECT_EQ(*monitor, (std::array<std::int32_t, 4>{0, 0, SCREEN_WIDTH, SCREEN_HEIGHT}));
  }
}

struct Pixel {
  int r, g, b;
};

Pixel pixel_at(GdkPixbuf* image, int x, int y) {
  const guchar* p = gdk_pixbuf_get_pixels(image) + y * gdk_pixbuf_get_rowstride(image) +
                    x * gdk_pixbuf_get_n_channels(image);
  return {p[0], p[1], p[2]};
}

TEST_F(ShellX11StandIn, ScreenshotWritesAJpegOfWhatIsOnTheScreen) {
  TestWindow red(x_, 100, 100, 200, 150, 0xff0000, true);
  TestWindow green(x_, 900, 500, 120, 100, 0x00ff00, true);
  xdotool({"mousemove", "600", "300"});
  pump_for(100ms);

  auto proxy = build_shell_proxy(*dbus::open_session_bus());
  ASSERT_TRUE(proxy.has_value());
  auto capture = off_main([&] { return take_screenshot(*proxy); });
  ASSERT_TRUE(capture.has_value()) << capture.error();
  EXPECT_EQ(capture->monitor, (std::array<std::int32_t, 4>{0, 0, SCREEN_WIDTH, SCREEN_HEIGHT}));
  EXPECT_EQ(std::filesystem::path(capture->path).parent_path(), environment().runtime.path());

  std::string bytes = read_file(capture->path);
  ASSERT_GE(bytes.size(), 3u);
  EXPECT_EQ(bytes.substr(0, 3), std::string("\xFF\xD8\xFF"));  // JPEG
  struct stat st {};
  ASSERT_EQ(stat(capture->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(capture->path.c_str(), &error);
  ASSERT_NE(image, nullptr) << (error ? error->message : "");
  EXPECT_EQ(gdk_pixbuf_get_width(image), capture->width);
  EXPECT_EQ(gdk_pixbuf_get_height(image), capture->height);
  EXPECT_EQ(capture->width, SCREEN_WIDTH);
  EXPECT_EQ(capture->height, SCREEN_HEIGHT);
  struct Expect {
    int x, y;
    Pixel colour;
  };
  for (auto [x, y, want] : {Expect{200, 175, {255, 0, 0}}, Expect{960, 550, {0, 255, 0}},
                            Expect{600, 700, {0, 0, 0}}, Expect{105, 105, {255, 0, 0}}}) {
    Pixel got = pixel_at(image, x, y);
    EXPECT_NEAR(got.r, want.r, 40) << x << "," << y;
    EXPECT_NEAR(got.g, want.g, 40) << x << "," << y;
    EXPECT_NEAR(got.b, want.b, 40) << x << "," << y;
  }
  g_object_unref(image);

  // The next capture goes to another file: the one the program may still be reading stays whole.
  red.destroy();
  auto second = off_main([&] { return take_screenshot(*proxy); });
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_NE(second->path, capture->path);
  EXPECT_EQ(read_file(capture->path), bytes);
}

TEST_F(ShellX11StandIn, OpenPromptRequestsComeBackAsEnteredWithTheirId) {
  FakeShell shell;
  Link pump(shell, pump_bridge_requests);
  GtkWidget* window = standin_->prompt().window();
  GtkWidget* entry = standin_->prompt().entry();

  queue_open_prompt("Ton e-mail pour te connecter à Brumeau…", "login-email");
  ASSERT_TRUE(wait_active(window));
  EXPECT_STREQ(gtk_entry_get_placeholder_text(GTK_ENTRY(entry)),
               "Ton e-mail pour te connecter à Brumeau…");
  // The field has the focus, so GTK hides its placeholder: the line above says it.
  EXPECT_TRUE(pump_until([&] {
    return lines_above(entry) == "Ton e-mail pour te connecter à Brumeau…\n";
  })) << lines_above(entry);
  xdotool({"type", "--delay", "20", "moi@example.org"});
  xdotool({"key", "Return"});
  auto entered = client_->next("Entered");
  ASSERT_TRUE(entered.has_value());
  EXPECT_EQ(*entered, "('login-email', 'moi@example.org')");
  EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_visible(window); }));

  // Escape and a blank field close the prompt and send nothing.
  for (std::vector<std::string> keys :
       {std::vector<std::string>{"type", "abandon"}, {"type", "   "}}) {
    SCOPED_TRACE(keys[1]);
    queue_open_prompt("Code reçu à moi@example.org…", "login-code:moi@example.org");
    ASSERT_TRUE(pump_until([&] {
      return std::string(gtk_entry_get_placeholder_text(GTK_ENTRY(entry))) ==
             "Code reçu à moi@example.org…";
    }));
    ASSERT_TRUE(wait_active(window));
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "");
    EXPECT_TRUE(pump_until([&] { return lines_above(entry) == "Code reçu à moi@example.org…\n"; }))
        << lines_above(entry);
    xdotool(keys);
    xdotool({"key", keys[1] == "abandon" ? "Escape" : "Return"});
    EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_visible(window); }));
  }

  // A long address wraps in the line above the field, which keeps its width.
  const std::string address(120, 'a');
  queue_open_prompt("Code reçu à " + address + "@example.org…", "login-code:" + address);
  EXPECT_TRUE(pump_until([&] {
    return lines_above(entry) == "Code reçu à " + address + "@example.org…\n";
  })) << lines_above(entry);
  ASSERT_TRUE(wait_active(window));
  EXPECT_LE(gtk_widget_get_allocated_width(window), 440);
  xdotool({"key", "Escape"});
  EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_visible(window); }));

  pump_for(200ms);
  EXPECT_FALSE(client_->next("Entered", 0ms).has_value());
}

TEST_F(ShellX11StandIn, FollowUpButtonsSendTheFourFeedbackValues) {
  FakeShell shell;
  Link pump(shell, pump_bridge_requests);
  Link feedback(shell, listen_feedback);
  FollowUp& popup = standin_->follow_up();
  struct Case {
    FollowUp::Control control;
    const char* value;
  };
  int n = 0;
  for (auto [control, value] :
       {Case{FollowUp::Control::Confirm, "confirm"}, Case{FollowUp::Control::Cancel, "cancel"},
        Case{FollowUp::Control::Close, "close"}, Case{FollowUp::Control::Thanks, "good"}}) {
    SCOPED_TRACE(value);
    int x = 200 + 40 * n, y = 300;
    send_bridge_request(brumeau::FollowUp{FollowUpTarget{x, y, "Oui, vas-y", std::nullopt}});
    ASSERT_TRUE(pump_until([&] { return shown_at(popup.window(), x, y); }));
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(popup.control(FollowUp::Control::Confirm))),
                 "Oui, vas-y");
    EXPECT_TRUE(gtk_widget_is_visible(popup.control(FollowUp::Control::Cancel)));
    pump_for(100ms);
    click(popup.control(control));
    ++n;
    ASSERT_TRUE(wait_payloads(shell, "feedback", static_cast<size_t>(n)));
    EXPECT_EQ(payloads(shell, "feedback").back(), std::string("\"") + value + "\"");
    EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_visible(popup.window()); }));
  }
  EXPECT_EQ(client_->next("Feedback").value_or(""), "('confirm',)");
}

TEST_F(ShellX11StandIn, FollowUpFieldAsksAQuestionAndHidesOnRequest) {
  FollowUp& popup = standin_->follow_up();
  // Without a confirm label there is nothing to consent to.
  ASSERT_TRUE(client_->call("FollowUp", g_variant_new("(iis)", 300, 250, "")).ok());
  ASSERT_TRUE(pump_until([&] { return shown_at(popup.window(), 300, 250); }));
  EXPECT_FALSE(gtk_widget_is_visible(popup.control(FollowUp::Control::Confirm)));
  EXPECT_FALSE(gtk_widget_is_visible(popup.control(FollowUp::Control::Cancel)));
  EXPECT_TRUE(gtk_widget_is_visible(popup.control(FollowUp::Control::Close)));
  EXPECT_TRUE(gtk_widget_is_visible(popup.control(FollowUp::Control::Thanks)));
  // It does not take the keyboard by itself, only once clicked.
  EXPECT_FALSE(gtk_window_is_active(GTK_WINDOW(popup.window())));
  pump_for(100ms);
  click(popup.control(FollowUp::Control::Entry));
  ASSERT_TRUE(wait_active(popup.window()));
  xdotool({"type", "--delay", "20", "et ensuite ?"});
  xdotool({"key", "Return"});
  EXPECT_EQ(client_->next("Ask").value_or("none"), "('et ensuite ?',)");
  EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_visible(popup.window()); }));

  ASSERT_TRUE(
      client_->call("FollowUp", g_variant_new("(iis)", 100, 100, "✅ Autoriser à remplir")).ok());
  ASSERT_TRUE(pump_until([&] { return shown_at(popup.window(), 100, 100); }));
  ASSERT_TRUE(client_->call("HideFollowUp").ok());
  EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_mapped(popup.window()); }));
  pump_for(100ms);
  for (const auto& signal : client_->received()) EXPECT_EQ(signal.member, "PointerMoved");
}

// A program of the test's own on the private bus, with a connection, and so a unique name, of its
// own. It leaves the bus as a killed program does: its connection closes.
class BusPeer {
 public:
  explicit BusPeer(PrivateBus& bus) : connection_(bus.new_connection()) {
    client_.emplace(connection_);
  }
  ~BusPeer() {
    leave();
    g_object_unref(connection_);
  }
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  Client& client() { return *client_; }

  // Sends the call and leaves at once, its reply never awaited.
  void call_and_leave(const char* method, GVariant* args) {
    g_dbus_connection_call(connection_, "org.corvane.Brumeau", "/org/corvane/Brumeau",
                           "org.corvane.Brumeau", method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           nullptr, nullptr, nullptr);
    leave();
  }

  // Whether the connection is closed by the end (within 10 s each for its last writes and the
  // closing). What was sent goes out first, as a program's last calls do before it dies.
  bool leave() {
    client_.reset();
    if (g_dbus_connection_is_closed(connection_)) return true;
    return turn_until_done([this](GAsyncReadyCallback done, gpointer data) {
             g_dbus_connection_flush(connection_, nullptr, done, data);
           }) &&
           turn_until_done([this](GAsyncReadyCallback done, gpointer data) {
             g_dbus_connection_close(connection_, nullptr, done, data);
           }) &&
           g_dbus_connection_is_closed(connection_);
  }

 private:
  // Starts an asynchronous operation and turns the main loop until it reports its end. The flag
  // is shared with the callback, which may come after a wait that gave up.
  template <typename Start>
  static bool turn_until_done(Start start) {
    auto done = std::make_shared<bool>(false);
    start(
        [](GObject*, GAsyncResult*, gpointer data) {
          std::unique_ptr<std::shared_ptr<bool>> flag(static_cast<std::shared_ptr<bool>*>(data));
          **flag = true;
        },
        new std::shared_ptr<bool>(done));
    return pump_until([&] { return *done; });
  }

  GDBusConnection* connection_ = nullptr;
  std::optional<Client> client_;
};

// Whether the X server shows `window`, one of the stand-in's top-levels, on the screen.
bool x_viewable(Display* x, GtkWidget* window) {
  GdkWindow* own = gtk_widget_get_window(window);
  XWindowAttributes attributes;
  return own != nullptr && XGetWindowAttributes(x, gdk_x11_window_get_xid(own), &attributes) &&
         attributes.map_state == IsViewable;
}

// Whether the window manager has let go of `window`: out of its frame, back on the root window.
bool let_go(Display* x, GtkWidget* window) {
  GdkWindow* own = gtk_widget_get_window(window);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (own == nullptr ||
      !XQueryTree(x, gdk_x11_window_get_xid(own), &root, &parent, &children, &count))
    return false;
  if (children != nullptr) XFree(children);
  return parent == root;
}

class ShellX11CallerGone : public ShellX11StandIn {
 protected:
  bool shown(GtkWidget* window) { return gtk_widget_get_mapped(window) && x_viewable(x_, window); }
  // Off the screen, and let go of by the window manager: shown again before that, a window stays
  // unmapped, the manager taking the new map for the old one.
  bool gone(GtkWidget* window) {
    return !gtk_widget_get_mapped(window) && !x_viewable(x_, window) && let_go(x_, window);
  }
  GtkWidget* field() { return standin_->follow_up().window(); }
  GtkWidget* prompt() { return standin_->prompt().window(); }
};

// A killed program leaves its follow-up field and its prompt behind, with buttons that would
// answer nobody: they go with it.
TEST_F(ShellX11CallerGone, TheFieldAndThePromptGoWhenTheirProgramLeavesTheBus) {
  BusPeer program(environment().bus);
  ASSERT_TRUE(program.client()
                  .call("FollowUp", g_variant_new("(iis)", 300, 250, "✅ Autoriser à remplir"))
                  .ok());
  ASSERT_TRUE(program.client()
                  .call("OpenPrompt", g_variant_new("(ss)", "Ton e-mail…", "login-email"))
                  .ok());
  ASSERT_TRUE(pump_until([&] { return shown(field()) && shown(prompt()); }));
  ASSERT_TRUE(program.leave());
  EXPECT_TRUE(pump_until([&] { return gone(field()) && gone(prompt()); }))
      << "field " << gtk_widget_get_mapped(field()) << ", prompt "
      << gtk_widget_get_mapped(prompt());

  // One that is gone already when its call is carried out: the window comes, then goes at once.
  int maps = 0;
  const gulong counting = g_signal_connect(
      field(), "map", G_CALLBACK(+[](GtkWidget*, gpointer count) { ++*static_cast<int*>(count); }),
      &maps);
  BusPeer hasty(environment().bus);
  hasty.call_and_leave("FollowUp", g_variant_new("(iis)", 100, 100, ""));
  // Hidden again before the window manager may even have put it on the screen: the stand-in's own
  // view of its window is the one to wait on.
  EXPECT_TRUE(pump_until([&] { return maps == 1 && !gtk_widget_get_mapped(field()); }))
      << maps << " maps";
  g_signal_handler_disconnect(field(), counting);

  EXPECT_TRUE(ended_.empty()) << ended_;
}

// Each window goes with the program it was last shown for, and only with that one; the question
// prompt of the shortcut is the user's own.
TEST_F(ShellX11CallerGone, EachWindowGoesOnlyWithTheProgramItIsShownFor) {
  {
    BusPeer first(environment().bus), second(environment().bus);
    ASSERT_TRUE(first.client().call("FollowUp", g_variant_new("(iis)", 100, 100, "")).ok());
    ASSERT_TRUE(
        first.client().call("OpenPrompt", g_variant_new("(ss)", "Code reçu…", "login-code")).ok());
    ASSERT_TRUE(second.client().call("FollowUp", g_variant_new("(iis)", 400, 300, "")).ok());
    ASSERT_TRUE(pump_until([&] { return shown_at(field(), 400, 300) && shown(prompt()); }));

    ASSERT_TRUE(first.leave());
    ASSERT_TRUE(pump_until([&] { return gone(prompt()); }));
    // The bus told the stand-in of the first program's leaving before this call reached it.
    ASSERT_TRUE(client_->call("GetPointer").ok());
    EXPECT_TRUE(shown_at(field(), 400, 300));
    ASSERT_TRUE(second.leave());
    EXPECT_TRUE(pump_until([&] { return gone(field()); }));
  }

  BusPeer program(environment().bus);
  ASSERT_TRUE(program.client()
                  .call("OpenPrompt", g_variant_new("(ss)", "Ton e-mail…", "login-email"))
                  .ok());
  ASSERT_TRUE(program.client().call("FollowUp", g_variant_new("(iis)", 100, 100, "")).ok());
  ASSERT_TRUE(pump_until([&] {
    return std::string(gtk_entry_get_placeholder_text(GTK_ENTRY(standin_->prompt().entry()))) ==
               "Ton e-mail…" &&
           shown(prompt()) && shown(field());
  }));
  xdotool({"key", "super+shift+b"});
  ASSERT_TRUE(pump_until([&] {
    return std::string(gtk_entry_get_placeholder_text(GTK_ENTRY(standin_->prompt().entry()))) ==
           x11shell::QUESTION_PLACEHOLDER;
  }));
  ASSERT_TRUE(program.leave());
  ASSERT_TRUE(pump_until([&] { return gone(field()); }));
  ASSERT_TRUE(client_->call("GetPointer").ok());
  EXPECT_TRUE(shown(prompt()));
  ASSERT_TRUE(wait_active(prompt()));
  xdotool({"key", "Escape"});
  EXPECT_TRUE(pump_until([&] { return gone(prompt()); }));
}

// The screen's pixels in `area` (x, y, width, height), read back from the X server.
GdkPixbuf* screen_pixels(int x, int y, int width, int height) {
  return gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height);
}

// Pixels of `image` whose channels differ by more than a grey or a text colour ever does.
int coloured_pixels(GdkPixbuf* image) {
  int count = 0;
  for (int y = 0; y < gdk_pixbuf_get_height(image); ++y)
    for (int x = 0; x < gdk_pixbuf_get_width(image); ++x) {
      Pixel p = pixel_at(image, x, y);
      if (std::max({p.r, p.g, p.b}) - std::min({p.r, p.g, p.b}) > 60) ++count;
    }
  return count;
}

// The consent label opens with an emoji. Without a colour emoji font the label's font has no glyph
// for it and GTK draws a box there, in the text's colour alone; with one, the glyph is in colour.
TEST_F(ShellX11StandIn, FollowUpDrawsTheConfirmLabelsEmojiInColour) {
  FollowUp& popup = standin_->follow_up();
  ASSERT_TRUE(
      client_->call("FollowUp", g_variant_new("(iis)", 200, 200, "✅ Autoriser à remplir")).ok());
  ASSERT_TRUE(pump_until([&] { return shown_at(popup.window(), 200, 200); }));

  GtkLabel* label =
      GTK_LABEL(gtk_bin_get_child(GTK_BIN(popup.control(FollowUp::Control::Confirm))));
  ASSERT_STREQ(gtk_label_get_text(label), "✅ Autoriser à remplir");
  // Where the label draws its first character on the screen, looked up anew each time: the window
  // manager may still move the popup.
  int gx = 0, gy = 0, gw = 0, gh = 0, coloured = 0;
  auto glyph_box = [&] {
    int lx = 0, ly = 0, ox = 0, oy = 0;
    gtk_label_get_layout_offsets(label, &lx, &ly);
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(label)), &ox, &oy);
    PangoRectangle glyph;
    pango_layout_index_to_pos(gtk_label_get_layout(label), 0, &glyph);
    gx = ox + lx + PANGO_PIXELS(glyph.x);
    gy = oy + ly + PANGO_PIXELS(glyph.y);
    gw = PANGO_PIXELS(glyph.width);
    gh = PANGO_PIXELS(glyph.height);
  };
  // The popup is drawn some time after it maps: wait for the colour to show.
  bool in_colour = pump_until(
      [&] {
        glyph_box();
        if (gw <= 4 || gh <= 4) return false;
        GdkPixbuf* area = screen_pixels(gx, gy, gw, gh);
        if (area == nullptr) return false;
        coloured = coloured_pixels(area);
        g_object_unref(area);
        return coloured * 5 >= gw * gh;
      },
      20s);
  if (const char* dir = std::getenv("BRUMEAU_SNAPSHOT_DIR")) {
    GtkAllocation size;
    gtk_widget_get_allocation(popup.window(), &size);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(popup.window()), &ox, &oy);
    if (GdkPixbuf* shot = screen_pixels(ox, oy, size.width, size.height)) {
      gdk_pixbuf_save(shot, (std::string(dir) + "/follow-up.png").c_str(), "png", nullptr, nullptr);
      g_object_unref(shot);
    }
  }
  EXPECT_TRUE(in_colour) << coloured << " coloured pixels of " << gw * gh << " in the emoji's "
                         << gw << "x" << gh << " box at " << gx << "," << gy;
}

// Asks the window manager to put `window` in or out of full screen, as a program does.
void set_fullscreen(Display* x, Window window, bool on) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(x, "_NET_WM_STATE", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = on ? 1 : 0;
  event.xclient.data.l[1] = static_cast<long>(XInternAtom(x, "_NET_WM_STATE_FULLSCREEN", False));
  event.xclient.data.l[3] = 1;
  XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
  XFlush(x);
}

TEST_F(ShellX11StandIn, FullscreenFollowsTheActiveWindow) {
  TestWindow video(x_, 50, 50, 400, 300, 0x000080, false, "video");
  TestWindow editor(x_, 500, 50, 400, 300, 0x808080, false, "editor");
  ASSERT_TRUE(pump_until([&] { return video.viewable() && editor.viewable(); }));
  FakeShell shell;
  Link link(shell, listen_fullscreen);
  // A change sent before the listener subscribes is lost.
  ASSERT_TRUE(pump_until(
      [] { return wait_for_match_rule(environment().bus, "member='Fullscreen'", 0ms); }, 30s));

  xdotool({"windowactivate", std::to_string(video.id())});
  set_fullscreen(x_, video.id(), true);
  ASSERT_TRUE(wait_payloads(shell, "fullscreen", 1));
  xdotool({"windowactivate", std::to_string(editor.id())});
  ASSERT_TRUE(wait_payloads(shell, "fullscreen", 2));
  xdotool({"windowactivate", std::to_string(video.id())});
  ASSERT_TRUE(wait_payloads(shell, "fullscreen", 3));
  set_fullscreen(x_, video.id(), false);
  ASSERT_TRUE(wait_payloads(shell, "fullscreen", 4));
  pump_for(200ms);
  EXPECT_EQ(payloads(shell, "fullscreen"),
            (std::vector<std::string>{"true", "false", "true", "false"}));
}

TEST_F(ShellX11StandIn, ShortcutsOpenTheQuestionPromptAndTogglePushToTalk) {
  GtkWidget* window = standin_->prompt().window();
  xdotool({"key", "super+shift+b"});
  ASSERT_TRUE(wait_active(window));
  EXPECT_STREQ(gtk_entry_get_placeholder_text(GTK_ENTRY(standin_->prompt().entry())),
               x11shell::QUESTION_PLACEHOLDER);
  // Laid out just after the window takes the keyboard.
  EXPECT_TRUE(pump_until([&] {
    return lines_above(standin_->prompt().entry()) == "Pose ta question à Brumeau\n";
  })) << lines_above(standin_->prompt().entry());
  xdotool({"type", "--delay", "20", "ou est le menu ?"});
  xdotool({"key", "Return"});
  EXPECT_EQ(client_->next("Ask").value_or("none"), "('ou est le menu ?',)");

  xdotool({"key", "super+shift+v"});
  xdotool({"key", "super+shift+v"});
  EXPECT_EQ(client_->next("Talk").value_or("none"), "()");
  EXPECT_EQ(client_->next("Talk").value_or("none"), "()");
  // Without Super the keys are the user's own.
  xdotool({"key", "shift+v"});
  pump_for(200ms);
  EXPECT_FALSE(client_->next("Talk", 0ms).has_value());
}

// The whole road: the program's pointer listener hears the stand-in, the page moves the ghost and
// asks for its window to follow, the request pump calls Place, and the window moves.
TEST_F(ShellX11StandIn, TheProgramsOverlayWindowFollowsThePointer) {
  const char* program = std::getenv("BRUMEAU_BINARY");
  if (program == nullptr) GTEST_SKIP() << "BRUMEAU_BINARY is not set";
  TempDir home;
  SpawnOptions options;
  options.argv = {program};
  auto env = environment_without({"HOME", "BRUMEAU_BACKEND_URL", "BRUMEAU_DEV"});
  env.push_back("HOME=" + home.path().string());
  options.env = env;
  options.pipe_stderr = false;
  auto child = Child::spawn(options);
  ASSERT_TRUE(child.has_value());

  Window overlay = 0;
  ASSERT_TRUE(pump_until(
      [&] { return (overlay = find_window(x_, DefaultRootWindow(x_), "brumeau-overlay")) != 0; },
      30s));
  auto centre = [&] {
    int rx = 0, ry = 0;
    Window c = 0;
    XTranslateCoordinates(x_, overlay, DefaultRootWindow(x_), 450, 240, &rx, &ry, &c);
    return std::pair{rx, ry};
  };
  for (auto [px, py] : std::vector<std::pair<int, int>>{{300, 300}, {900, 600}}) {
    // The ghost trails the pointer at a small distance. The pointer keeps stirring, by one pixel:
    // a page that is still loading misses the events sent before it listens.
    bool followed = false;
    for (int i = 0; i < 60 && !followed; ++i) {
      xdotool({"mousemove", std::to_string(px + i % 2), std::to_string(py)});
      followed = pump_until(
          [&] {
            auto [cx, cy] = centre();
            return std::abs(cx - px) < 200 && std::abs(cy - py) < 200;
          },
          500ms);
    }
    EXPECT_TRUE(followed) << "pointer " << px << "," << py << ", window centre " << centre().first
                          << "," << centre().second;
  }
  child->kill(SIGKILL);
  (void)child->wait();
}

// The executable itself, as scripts/run starts it.
class ShellX11Executable : public ::testing::Test {
 protected:
  void SetUp() override { environment(); }
  static Child start(bool capture_stderr = false) {
    SpawnOptions options;
    options.argv = {BRUMEAU_SHELL_X11_BINARY};
    options.pipe_stderr = capture_stderr;
    auto child = Child::spawn(options);
    if (!child) throw std::runtime_error("cannot start the stand-in");
    return std::move(*child);
  }
};

TEST_F(ShellX11Executable, ServesTheBusUntilTerminated) {
  Child standin = start();
  ASSERT_TRUE(environment().bus.wait_for_name("org.corvane.Brumeau"));
  Client client(environment().bus);
  EXPECT_EQ(client.call("MonitorAt", g_variant_new("(ii)", 10, 10)).value, "(0, 0, 1280, 800)");
  EXPECT_FALSE(client.call("MonitorAt", g_variant_new("(ii)", -10, 10)).ok());
  EXPECT_TRUE(client.call("GetPointer").ok());

  standin.kill(SIGTERM);
  auto status = standin.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_TRUE(environment().bus.wait_for_name("org.corvane.Brumeau", false));
}

class ShellX11Ending : public ShellX11Executable, public ::testing::WithParamInterface<int> {};

// An ending signal at once after start, before GTK and the bus are up, still leaves cleanly.
TEST_P(ShellX11Ending, AtOnceAfterStartLeavesWithStatusZero) {
  Child standin = start();
  ASSERT_TRUE(test::handles_within(standin.pid(), GetParam(), 30s)) << "the signal is not handled";
  // Not yet serving: the signal lands in start-up rather than in the loop.
  EXPECT_FALSE(environment().bus.wait_for_name("org.corvane.Brumeau", true, 0ms));
  standin.kill(GetParam());
  auto status = standin.wait();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_TRUE(environment().bus.wait_for_name("org.corvane.Brumeau", false));
}

INSTANTIATE_TEST_SUITE_P(ShellX11Executable, ShellX11Ending,
                         ::testing::Values(SIGINT, SIGHUP, SIGTERM),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST_F(ShellX11Executable, ASecondInstanceLeavesTheNameToTheFirst) {
  Child first = start();
  ASSERT_TRUE(environment().bus.wait_for_name("org.corvane.Brumeau"));
  Child second = start(true);
  std::string err;
  ASSERT_TRUE(second.communicate({}, {}, [&](std::string_view s) { err.append(s); }).has_value());
  auto status = second.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(err,
            "brumeau-shell-x11: le nom org.corvane.Brumeau est déjà pris sur le bus de session\n");

  Client client(environment().bus);
  EXPECT_TRUE(client.call("GetPointer").ok());
  first.kill(SIGTERM);
  (void)first.wait();
}

}  // namespace
}  // namespace brumeau::test::x11
