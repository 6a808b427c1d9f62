// The link threads against the stand-in extension on a private bus: the request pump, the
// pointer, full-screen and feedback listeners, their restarts, and who may talk to them.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "assistant/consent.h"
#include "assistant/guide.h"
#include "assistant/listeners.h"
#include "shell_bridge/bridge.h"
#include "shell_bridge/listeners.h"
#include "support/fake_shell.h"
#include "support/shell_mock.h"

namespace brumeau::test {
namespace {

using namespace std::chrono_literals;

const std::string UNREACHABLE = "brumeau: shell extension unreachable: ";

void drain_bridge_channel() {
  std::stop_source stopped;
  stopped.request_stop();
  std::lock_guard receiver(BRIDGE_CHANNEL.receiver);
  while (BRIDGE_CHANNEL.receive(stopped.get_token())) {
  }
}

std::vector<std::string> payloads(FakeShell& shell, const std::string& event) {
  std::vector<std::string> out;
  for (auto& e : shell.events()) {
    if (e.name == event) out.push_back(e.payload);
  }
  return out;
}

class ShellLink : public ::testing::Test {
 protected:
  ShellLink() { drain_bridge_channel(); }
  ~ShellLink() override { drain_bridge_channel(); }

  // Signals sent while a listener is not subscribed are lost: send `probe` until the page gets
  // one more `event`.
  bool until_listening(const std::string& event, const std::function<void()>& probe) {
    size_t before = payloads(shell, event).size();
    return wait_until(
        [&] {
          probe();
          std::this_thread::sleep_for(20ms);
          return payloads(shell, event).size() > before;
        },
        10s);
  }
  std::vector<std::string> wait_payloads(const std::string& event, size_t count) {
    std::vector<std::string> seen;
    wait_until([&] { return (seen = payloads(shell, event)).size() >= count; });
    return seen;
  }

  PrivateBus bus;
  ScopedEnv session{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
  ShellExtension extension{bus};
  FakeShell shell;
};

TEST_F(ShellLink, PumpSendsEachRequestInPostingOrder) {
  LinkThread pump(shell, pump_bridge_requests);
  queue_open_prompt("Votre e-mail", "email");
  send_bridge_request(Place{1, 2});
  send_bridge_request(FollowUp{FollowUpTarget{10, 20, "", std::nullopt}});
  send_bridge_request(FollowUp{});
  send_bridge_request(FollowUp{FollowUpTarget{-5, 7, "Oui, vas-y", std::nullopt}});
  for (int i = 0; i < 50; ++i) send_bridge_request(Place{i, -i});

  std::vector<std::string> expected{"OpenPrompt('Votre e-mail', 'email')", "Place(1, 2)",
                                    "FollowUp(10, 20, '')", "HideFollowUp()",
                                    "FollowUp(-5, 7, 'Oui, vas-y')"};
  for (int i = 0; i < 50; ++i) {
    expected.push_back("Place(" + std::to_string(i) + ", " + std::to_string(-i) + ")");
  }
  EXPECT_EQ(extension.wait_for_calls(expected.size()), expected);
}

TEST_F(ShellLink, FailedCallLosesOnlyItsRequest) {
  StderrCapture err;
  LinkThread pump(shell, pump_bridge_requests, 50ms);
  send_bridge_request(Place{1, 1});
  send_bridge_request(Place{666, 0});
  send_bridge_request(Place{3, 3});
  EXPECT_EQ(extension.wait_for_calls(3),
            (std::vector<std::string>{"Place(1, 1)", "Place(666, 0)", "Place(3, 3)"}));
  EXPECT_TRUE(wait_until([&] {
    return err.count_lines(UNREACHABLE + "org.corvane.Brumeau.Error.Refused: place refused") == 1;
  })) << err.text();
}

TEST_F(ShellLink, CallThatNeverReturnsLosesItsRequestAtItsTimeOut) {
  StderrCapture err;
  extension.hold_next("Place");
  // Short, but long enough for the stand-in to answer the calls after the held one on a loaded
  // machine: those must not run out too.
  LinkThread pump(
      shell,
      [](webshell::Shell& s, ShellProxy proxy) {
        return pump_bridge_requests_within(s, std::move(proxy), 2s);
      },
      50ms);
  send_bridge_request(Place{1, 1});
  send_bridge_request(Place{2, 2});
  send_bridge_request(FollowUp{});
  EXPECT_EQ(extension.wait_for_calls(3, 20s),
            (std::vector<std::string>{"Place(1, 1)", "Place(2, 2)", "HideFollowUp()"}));
  EXPECT_TRUE(wait_until([&] { return err.count_lines(UNREACHABLE + "Timeout was reached") == 1; }))
      << err.text();
  EXPECT_EQ(BRIDGE_CHANNEL.pending(), 0u);
}

TEST_F(ShellLink, RequestsWaitWhileTheExtensionIsAway) {
  StderrCapture err;
  extension.stop();
  // The pump's second pass holds off until the extension is back, however long that takes.
  std::promise<void> back;
  std::shared_future<void> is_back = back.get_future().share();
  std::atomic<int> passes{0};
  ShellListener gated = [&](webshell::Shell& s, ShellProxy proxy) {
    if (passes++ == 1) is_back.wait_for(30s);
    return pump_bridge_requests(s, std::move(proxy));
  };
  LinkThread pump(shell, gated, 10ms);
  send_bridge_request(Place{7, 7});
  send_bridge_request(Place{8, 8});
  send_bridge_request(Place{9, 9});
  ASSERT_TRUE(wait_until([&] { return BRIDGE_CHANNEL.pending() == 2; }));
  ASSERT_TRUE(wait_until([&] {
    return err.count_lines(UNREACHABLE + "org.freedesktop.DBus.Error.ServiceUnknown: ") == 1;
  })) << err.text();
  extension.start();
  back.set_value();
  EXPECT_EQ(extension.wait_for_calls(2), (std::vector<std::string>{"Place(8, 8)", "Place(9, 9)"}));
  EXPECT_EQ(BRIDGE_CHANNEL.pending(), 0u);
}

TEST_F(ShellLink, PointerStartsWithTheCurrentPositionAndForwardsEveryMove) {
  LinkThread link(shell, listen_pointer);
  ASSERT_EQ(wait_payloads("pointer", 1), std::vector<std::string>{"[100,200]"});
  EXPECT_EQ(extension.calls(), std::vector<std::string>{"GetPointer()"});
  extension.emit("PointerMoved", "ii", {g_variant_new_int32(5), g_variant_new_int32(5)});
  extension.emit("PointerMoved", "ii", {g_variant_new_int32(5), g_variant_new_int32(5)});
  extension.emit("PointerMoved", "ii", {g_variant_new_int32(-3), g_variant_new_int32(7)});
  EXPECT_EQ(wait_payloads("pointer", 4),
            (std::vector<std::string>{"[100,200]", "[5,5]", "[5,5]", "[-3,7]"}));
}

// A move that the extension sends while it answers GetPointer is only seen when the listener
// subscribed first; it comes after the queried position.
TEST_F(ShellLink, PointerSubscribesBeforeItAsksForThePosition) {
  extension.set_method("GetPointer", "", "ii",
                       "self.EmitSignal('org.corvane.Brumeau', 'PointerMoved', 'ii', [1, 1])\n"
                       "ret = (100, 200)");
  LinkThread link(shell, listen_pointer);
  EXPECT_EQ(wait_payloads("pointer", 2), (std::vector<std::string>{"[100,200]", "[1,1]"}));
}

// A failing link says so once per pass and keeps trying: first without a bus, then with the
// extension away, until it answers and the listener runs again.
TEST_F(ShellLink, FailingLinkRetriesUntilTheExtensionIsBack) {
  StderrCapture err;
  {
    ScopedEnv nowhere("DBUS_SESSION_BUS_ADDRESS",
                      "unix:path=" + bus.address().substr(10) + ".absent");
    LinkThread link(shell, listen_pointer, 10ms);
    EXPECT_TRUE(wait_until([&] { return err.count_lines(UNREACHABLE) >= 3; })) << err.text();
  }
  extension.stop();
  LinkThread link(shell, listen_pointer, 10ms);
  const std::string absent = UNREACHABLE + "org.freedesktop.DBus.Error.ServiceUnknown: ";
  EXPECT_TRUE(wait_until([&] { return err.count_lines(absent) >= 3; })) << err.text();
  EXPECT_TRUE(payloads(shell, "pointer").empty());
  extension.start();
  EXPECT_EQ(wait_payloads("pointer", 1), std::vector<std::string>{"[100,200]"});
}

// Each bad body ends the listener with its line; each restart asks for the position again, and
// every good move sent after the restart arrives.
TEST_F(ShellLink, PointerSurvivesAHundredBadBodies) {
  StderrCapture err;
  LinkThread link(shell, listen_pointer, 10ms);
  std::vector<std::string> expected;
  for (int i = 0; i < 100; ++i) {
    expected.push_back("[100,200]");
    ASSERT_EQ(wait_payloads("pointer", expected.size()).size(), expected.size()) << "pass " << i;
    extension.emit("PointerMoved", "ii", {g_variant_new_int32(i), g_variant_new_int32(-i)});
    expected.push_back("[" + std::to_string(i) + "," + std::to_string(-i) + "]");
    ASSERT_EQ(wait_payloads("pointer", expected.size()).size(), expected.size()) << "pass " << i;
    extension.emit("PointerMoved", "s", {g_variant_new_string("nowhere")});
  }
  expected.push_back("[100,200]");
  EXPECT_EQ(wait_payloads("pointer", expected.size()), expected);
  EXPECT_EQ(err.count_lines(UNREACHABLE + "the signal PointerMoved has the signature (s)"), 100u)
      << err.text();
}

TEST_F(ShellLink, FullscreenForwardsEachStateAndRestartsAfterABadBody) {
  StderrCapture err;
  LinkThread link(shell, listen_fullscreen, 50ms);
  auto probe = [&] { extension.emit("Fullscreen", "b", {g_variant_new_boolean(FALSE)}); };
  ASSERT_TRUE(until_listening("fullscreen", probe));
  size_t base = payloads(shell, "fullscreen").size();
  extension.emit("Fullscreen", "b", {g_variant_new_boolean(TRUE)});
  extension.emit("Fullscreen", "b", {g_variant_new_boolean(TRUE)});
  extension.emit("Fullscreen", "b", {g_variant_new_boolean(FALSE)});
  auto seen = wait_payloads("fullscreen", base + 3);
  EXPECT_EQ(std::vector<std::string>(seen.begin() + base, seen.end()),
            (std::vector<std::string>{"true", "true", "false"}));

  struct Bad {
    const char* signature;
    std::vector<GVariant*> args;
  };
  std::vector<Bad> bad{
      {"i", {g_variant_new_int32(1)}}, {"s", {g_variant_new_string("true")}}, {"", {}}};
  size_t lines = 0;
  for (auto& b : bad) {
    SCOPED_TRACE(b.signature);
    extension.emit("Fullscreen", b.signature, b.args);
    ++lines;
    ASSERT_TRUE(wait_until([&] {
      return err.count_lines(UNREACHABLE + "the signal Fullscreen") == lines;
    })) << err.text();
    ASSERT_TRUE(until_listening("fullscreen", probe));
  }
  EXPECT_NE(err.text().find("has the signature () where (b) was expected"), std::string::npos);
}

// A pass whose connection closes under its listener ends there, with no line, and the next pass
// listens again; the close reaches the waiting stream as an event of the pass's own context.
TEST_F(ShellLink, ClosedConnectionEndsThePassAndTheNextOneListens) {
  StderrCapture err;
  std::mutex mutex;
  std::vector<GDBusConnection*> connections;  // one reference each, dropped at the end
  std::atomic<int> ended = 0;
  auto listener = [&](webshell::Shell& s, ShellProxy proxy) {
    {
      std::lock_guard lock(mutex);
      connections.push_back(G_DBUS_CONNECTION(g_object_ref(proxy.connection().get())));
    }
    auto result = listen_fullscreen(s, std::move(proxy));
    ++ended;
    return result;
  };
  auto probe = [&] { extension.emit("Fullscreen", "b", {g_variant_new_boolean(FALSE)}); };
  {
    LinkThread link(shell, listener, 50ms);
    ASSERT_TRUE(until_listening("fullscreen", probe));
    for (int pass = 1; pass <= 3; ++pass) {
      SCOPED_TRACE(pass);
      GDBusConnection* current = nullptr;
      {
        std::lock_guard lock(mutex);
        ASSERT_EQ(connections.size(), static_cast<size_t>(pass));
        current = connections.back();
      }
      g_dbus_connection_close_sync(current, nullptr, nullptr);
      ASSERT_TRUE(wait_until([&] { return ended == pass; }, 5s));
      ASSERT_TRUE(until_listening("fullscreen", probe));
    }
  }
  for (auto* connection : connections) g_object_unref(connection);
  EXPECT_EQ(err.count_lines(UNREACHABLE), 0u) << err.text();
}

class Feedback : public ShellLink {
 protected:
  void SetUp() override {
    link_.emplace(shell, listen_feedback, 50ms);
    ASSERT_TRUE(until_listening("feedback", [&] { send("good"); }));
    base_ = payloads(shell, "feedback").size();
  }
  void TearDown() override {
    link_.reset();
    reset_consent();
  }
  void send(const std::string& value) {
    extension.emit("Feedback", "s", {g_variant_new_string(value.c_str())});
  }
  // The feedback payloads since the listener was up.
  std::vector<std::string> fresh(size_t count) {
    auto seen = wait_payloads("feedback", base_ + count);
    return std::vector<std::string>(seen.begin() + std::min(base_, seen.size()), seen.end());
  }
  // A real ask, parked with its row on screen as the pump reports it.
  std::future<Consent> park_consent() {
    const std::uint64_t number = hear_question();
    auto answer = std::async(std::launch::async, [number] {
      return ask_consent(number, ConsentPrompt{[](std::optional<std::uint64_t>) {}, [] {}},
                         {30s, 30s});
    });
    EXPECT_TRUE(wait_until([] { return parked_consent().has_value(); }, 20s));
    if (auto parked = parked_consent()) {
      consent_follow_up_sent(FollowUp{FollowUpTarget{1, 2, "✅ Autoriser à remplir", parked->id}},
                             true);
    }
    return answer;
  }
  bool slot_empty() { return !parked_consent().has_value(); }

  std::optional<LinkThread> link_;
  size_t base_ = 0;
};

TEST_F(Feedback, CloseMovesTheGuideGenerationByOneAndEveryValueReachesThePage) {
  auto before = GUIDE_GEN.load();
  for (auto v : {"close", "Close", " close", "close", "good"}) send(v);
  EXPECT_EQ(fresh(5), (std::vector<std::string>{"\"close\"", "\"Close\"", "\" close\"", "\"close\"",
                                                "\"good\""}));
  EXPECT_EQ(GUIDE_GEN.load(), before + 2);
}

// "confirm" grants, "cancel" and closing the field refuse, a thank-you ends the wait without a
// word; each answers the one wait there is.
TEST_F(Feedback, ConfirmCancelCloseAndGoodAnswerAWaitingConsent) {
  const std::pair<const char*, Consent> cases[] = {{"confirm", Consent::granted},
                                                   {"cancel", Consent::refused},
                                                   {"close", Consent::refused},
                                                   {"good", Consent::superseded}};
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    auto answer = park_consent();
    send(value);
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(answer.get(), expected);
    EXPECT_TRUE(slot_empty());
  }

  // Nothing waits: the answer only goes to the page.
  send("confirm");
  EXPECT_EQ(fresh(5), (std::vector<std::string>{"\"confirm\"", "\"cancel\"", "\"close\"",
                                                "\"good\"", "\"confirm\""}));
  EXPECT_TRUE(slot_empty());
}

TEST_F(Feedback, ValueReachesThePageAsEscapedJson) {
  std::string value = "dit \"oui\" \\ puis\n\t\x01 fin \xc3\xa9";
  send(value);
  auto seen = fresh(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "\"dit \\\"oui\\\" \\\\ puis\\n\\t\\u0001 fin \xc3\xa9\"");
  EXPECT_EQ(webshell::Json::parse(seen[0]).get<std::string>(), value);
}

// Another peer on the bus may say "confirm", broadcast or straight to the program: it must
// neither answer a consent wait nor reach the page.
TEST_F(Feedback, OnlyTheExtensionIsHeard) {
  auto answer = park_consent();
  GDBusConnection* other = bus.connection();
  std::vector<std::string> targets = unique_names(bus);
  targets.insert(targets.begin(), "");  // broadcast
  for (auto& target : targets) {
    if (target == g_dbus_connection_get_unique_name(other)) continue;
    GError* error = nullptr;
    g_dbus_connection_emit_signal(other, target.empty() ? nullptr : target.c_str(), SHELL_PATH,
                                  SHELL_INTERFACE, "Feedback", g_variant_new("(s)", "confirm"),
                                  &error);
    ASSERT_EQ(error, nullptr);
  }
  g_dbus_connection_flush_sync(other, nullptr, nullptr);
  // The extension's own signal goes out after the others and is the only one heard; it is one
  // that leaves the wait alone.
  send("merci");
  // Anything that got through would have come before it.
  EXPECT_EQ(fresh(1), std::vector<std::string>{"\"merci\""});
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(slot_empty());
  reset_consent();
}

void on_any_feedback(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant* body, gpointer seen) {
  const gchar* value = nullptr;
  g_variant_get(body, "(&s)", &value);
  static_cast<std::vector<std::string>*>(seen)->push_back(value);
}

// The same at the stream itself, next to a subscription that takes any sender: both see the
// spoofed signals arrive on the connection, the stream yields only the owner's.
TEST_F(ShellLink, StreamDropsSignalsFromPeersThatDoNotOwnTheName) {
  std::vector<std::string> any_sender;  // outlives the context that delivers to it
  dbus::ThreadContext context;
  auto connection = dbus::open_session_bus();
  ASSERT_TRUE(connection.has_value()) << connection.error();
  std::string own_name = connection->unique_name();
  auto proxy = build_shell_proxy(std::move(*connection));
  ASSERT_TRUE(proxy.has_value());
  auto stream = proxy->subscribe("Feedback");
  ASSERT_TRUE(stream.has_value()) << stream.error();
  guint control = g_dbus_connection_signal_subscribe(
      proxy->connection().get(), nullptr, SHELL_INTERFACE, "Feedback", SHELL_PATH, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_any_feedback, &any_sender, nullptr);
  // Both subscriptions are in place once a call made after them has been answered.
  ASSERT_TRUE(proxy->call("GetPointer", nullptr, "(ii)", SHELL_CALL_TIMEOUT).has_value());

  GDBusConnection* spoofer = bus.connection();
  for (const char* target : {own_name.c_str(), static_cast<const char*>(nullptr)}) {
    ASSERT_TRUE(g_dbus_connection_emit_signal(spoofer, target, SHELL_PATH, SHELL_INTERFACE,
                                              "Feedback", g_variant_new("(s)", "confirm"),
                                              nullptr));
  }
  g_dbus_connection_flush_sync(spoofer, nullptr, nullptr);
  // Sent through the same connection after the spoofed ones, so it arrives after them.
  extension.emit("Feedback", "s", {g_variant_new_string("good")});

  auto signal = stream->next();
  ASSERT_TRUE(signal.has_value());
  const gchar* value = nullptr;
  g_variant_get(signal->body.get(), "(&s)", &value);
  EXPECT_STREQ(value, "good");
  EXPECT_NE(signal->sender, g_dbus_connection_get_unique_name(spoofer));
  while (g_main_context_iteration(context.get(), FALSE)) {
  }
  EXPECT_EQ(any_sender, (std::vector<std::string>{"confirm", "confirm", "good"}));
  g_dbus_connection_signal_unsubscribe(proxy->connection().get(), control);
}

// The extension goes and comes back while the bus stays: every link works again within 2.5 s.
TEST_F(ShellLink, EveryListenerIsBackAfterTheExtensionRestarts) {
  LinkThread pump(shell, pump_bridge_requests);
  LinkThread pointer(shell, listen_pointer);
  LinkThread fullscreen(shell, listen_fullscreen);
  LinkThread feedback(shell, listen_feedback);
  ASSERT_EQ(wait_payloads("pointer", 1).size(), 1u);
  ASSERT_TRUE(until_listening(
      "fullscreen", [&] { extension.emit("Fullscreen", "b", {g_variant_new_boolean(FALSE)}); }));
  ASSERT_TRUE(until_listening(
      "feedback", [&] { extension.emit("Feedback", "s", {g_variant_new_string("good")}); }));
  extension.stop();
  extension.start();
  auto restarted = std::chrono::steady_clock::now();
  size_t pointers = payloads(shell, "pointer").size();
  size_t fullscreens = payloads(shell, "fullscreen").size();
  size_t feedbacks = payloads(shell, "feedback").size();
  send_bridge_request(Place{4, 4});
  extension.emit("PointerMoved", "ii", {g_variant_new_int32(9), g_variant_new_int32(9)});
  extension.emit("Fullscreen", "b", {g_variant_new_boolean(TRUE)});
  extension.emit("Feedback", "s", {g_variant_new_string("close")});
  auto back = [&] {
    auto calls = extension.calls();
    return std::find(calls.begin(), calls.end(), "Place(4, 4)") != calls.end() &&
           payloads(shell, "pointer").size() > pointers &&
           payloads(shell, "fullscreen").size() > fullscreens &&
           payloads(shell, "feedback").size() > feedbacks;
  };
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - restarted);
  EXPECT_TRUE(wait_until(back, 2500ms - spent));
  EXPECT_EQ(payloads(shell, "pointer").back(), "[9,9]");
}

}  // namespace
}  // namespace brumeau::test
