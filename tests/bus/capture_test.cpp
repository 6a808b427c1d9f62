// The screenshot and monitor queries, and the D-Bus layer's own promises: strict reply
// signatures, error texts, streams that end with their connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <barrier>
#include <future>

#include "shell_bridge/capture.h"
#include "shell_bridge/commands.h"
#include "support/fake_shell.h"
#include "support/processes.h"
#include "support/shell_mock.h"

namespace brumeau::test {
namespace {

using namespace std::chrono_literals;

// Prefix of the error text for a call to a name that no connection owns. The tests check it with
// rfind at position 0.
const std::string SERVICE_UNKNOWN = "org.freedesktop.DBus.Error.ServiceUnknown: ";

class Queries : public ::testing::Test {
 protected:
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void. The session bus opened here is the private one, through the fixture's environment.
  ShellProxy proxy() {
    auto connection = dbus::open_session_bus();
    EXPECT_TRUE(connection.has_value()) << connection.error();
    auto built = build_shell_proxy(std::move(*connection));
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
  }
  // Declared in this order so that the private bus exists before its address is exported and the
  // extension joins it.
  PrivateBus bus;
  ScopedEnv session{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
  ShellExtension extension{bus};
};

TEST_F(Queries, ScreenshotPassesNegativeOriginsUnchanged) {
  auto capture = take_screenshot(proxy());
  ASSERT_TRUE(capture.has_value()) << capture.error();
  EXPECT_EQ(capture->path, "/tmp/brumeau-shot.png");
  EXPECT_EQ(capture->monitor, (std::array<std::int32_t, 4>{-1920, -200, 1920, 1080}));
  EXPECT_EQ(capture->width, 1920);
  EXPECT_EQ(capture->height, 1080);
}

// Each case pairs a reply signature with the method body the extension runs. The cases are one
// integer short, a string in an integer's place, one integer too many, and no reply values at all.
// The last case gives "()" in the error text.
TEST_F(Queries, ScreenshotRepliesOfAnotherSignatureAreErrors) {
  struct Case {
    const char* out;
    const char* ret;
  } cases[] = {
      {"siiiii", "ret = ('/tmp/x.png', 0, 0, 10, 10, 10)"},
      {"sisiiii", "ret = ('/tmp/x.png', 0, 'zero', 10, 10, 10, 10)"},
      {"siiiiiii", "ret = ('/tmp/x.png', 0, 0, 10, 10, 10, 10, 10)"},
      {"", ""},
  };
  // One proxy for all cases, so each set_method change is seen through the same connection.
  auto shell_proxy = proxy();
  for (auto& c : cases) {
    SCOPED_TRACE(c.out);
    extension.set_method("Screenshot", "", c.out, c.ret);
    auto capture = take_screenshot(shell_proxy);
    ASSERT_FALSE(capture.has_value());
    EXPECT_EQ(capture.error(), "the reply to Screenshot has the signature (" + std::string(c.out) +
                                   ") where (siiiiii) was expected");
  }
}

TEST_F(Queries, ErrorRepliesReadAsNameAndMessage) {
  auto shell_proxy = proxy();
  extension.set_method("Screenshot", "", "siiiiii",
                       "raise dbus.exceptions.DBusException('écran verrouillé', "
                       "name='org.corvane.Brumeau.Error.Locked')");
  // An error reply reads as its name, a colon and its message.
  EXPECT_EQ(take_screenshot(shell_proxy).error(),
            "org.corvane.Brumeau.Error.Locked: écran verrouillé");
  extension.set_method(
      "Screenshot", "", "siiiiii",
      "raise dbus.exceptions.DBusException(name='org.corvane.Brumeau.Error.Busy')");
  // With no message, the text after the name is "no details".
  EXPECT_EQ(take_screenshot(shell_proxy).error(), "org.corvane.Brumeau.Error.Busy: no details");
  // Once the extension has left, nothing owns the name, so the error starts with ServiceUnknown
  // and mentions the name.
  extension.stop();
  auto absent = take_screenshot(shell_proxy);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().rfind(SERVICE_UNKNOWN, 0), 0u) << absent.error();
  EXPECT_NE(absent.error().find("org.corvane.Brumeau"), std::string::npos) << absent.error();
}

TEST_F(Queries, ScreenshotThatNeverComesFailsAtItsTimeOutAndTheNextIsTaken) {
  auto shell_proxy = proxy();
  extension.hold_next("Screenshot");
  // The next call is held without a reply, so this call with a 300 ms time-out runs out.
  auto held = take_screenshot(shell_proxy, 300ms);
  ASSERT_FALSE(held.has_value());
  // GDBus's own text for a call whose reply did not come in time.
  EXPECT_EQ(held.error(), "Timeout was reached");
  // Answered as usual: the usual time-out, not the short one that had to run out.
  auto next = take_screenshot(shell_proxy);
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->path, "/tmp/brumeau-shot.png");
  // Both calls reached the extension, so the first was received and only its reply failed to come.
  EXPECT_EQ(extension.calls(), (std::vector<std::string>{"Screenshot()", "Screenshot()"}));
}

// SESSION_BUS is set once for the process, so its whole life is one test.
TEST_F(Queries, MonitorQueryKeepsOneConnectionFromItsFirstSuccess) {
  {
    // substr(10) drops the ten-character "unix:path=" prefix, and ".absent" makes a path with no
    // socket. The failed first query leaves SESSION_BUS empty, so a failure is not kept.
    ScopedEnv nowhere("DBUS_SESSION_BUS_ADDRESS",
                      "unix:path=" + bus.address().substr(10) + ".absent");
    auto failed = query_monitor_at(0, 0);
    ASSERT_FALSE(failed.has_value());
    EXPECT_FALSE(SESSION_BUS.get());
  }
  // One more unique name after both queries means the two concurrent first successes share a
  // single connection.
  auto before = unique_names(bus).size();
  // Releases both threads together, so both queries race to open the shared connection.
  std::barrier start(2);
  auto query = [&] {
    start.arrive_and_wait();
    return query_monitor_at(-5, -5);
  };
  auto first = std::async(std::launch::async, query);
  auto second = std::async(std::launch::async, query);
  for (auto* f : {&first, &second}) {
    auto geometry = f->get();
    ASSERT_TRUE(geometry.has_value()) << geometry.error();
    EXPECT_EQ(*geometry, (std::array<std::int32_t, 4>{-1920, -200, 1920, 1080}));
  }
  ASSERT_TRUE(SESSION_BUS.get());
  std::string kept = SESSION_BUS.get().unique_name();
  // Polled, since the bus's list of names may not yet show the new connection.
  EXPECT_TRUE(wait_until([&] { return unique_names(bus).size() == before + 1; }))
      << unique_names(bus).size() << " vs " << before;
  auto names = unique_names(bus);
  EXPECT_NE(std::find(names.begin(), names.end(), kept), names.end());
  EXPECT_TRUE(extension.calls() ==
              (std::vector<std::string>{"MonitorAt(-5, -5)", "MonitorAt(-5, -5)"}));

  // Through the page command, with the extension gone.
  extension.stop();
  FakeShell shell;
  std::promise<std::pair<bool, std::string>> settled;
  // The callback settles the promise with the outcome and the dumped value.
  auto call = std::make_shared<webshell::CommandCall>(
      "monitor_at", webshell::Json{{"x", 1}, {"y", 2}}, [&](bool ok, const webshell::Json& value) {
        settled.set_value({ok, value.dump()});
      });
  ASSERT_TRUE(dispatch_ipc_command(shell, call));
  // The test's reference is dropped before the reply is awaited, so a settled reply shows the call
  // is kept alive by the dispatch.
  call.reset();
  auto reply = settled.get_future();
  ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
  auto [ok, text] = reply.get();
  EXPECT_FALSE(ok);
  // The dumped value is a JSON string, so it starts with a quote before the ServiceUnknown prefix.
  EXPECT_EQ(text.rfind("\"" + SERVICE_UNKNOWN, 0), 0u) << text;
  // The failed command used the connection kept from the first success, not a new one.
  EXPECT_EQ(SESSION_BUS.get().unique_name(), kept);
}

// A waiting stream ends when its connection closes or its stop comes, from another thread: in a
// thread of its own context, where the connection was made as a link pass makes it, and with the
// connection made in a thread that iterates nothing.
TEST(DbusLayer, SignalStreamEndsWhenItsConnectionClosesOrItIsStopped) {
  PrivateBus bus;
  // Four cases: a connection made in the stream's thread or elsewhere, each ended by closing or by
  // stopping.
  for (bool own_context : {true, false}) {
    for (bool by_stop : {false, true}) {
      SCOPED_TRACE(std::string(own_context ? "made in the stream's context" : "made elsewhere") +
                   (by_stop ? ", stopped" : ", closed"));
      std::stop_source stop;
      std::promise<GDBusConnection*> made;
      std::promise<pid_t> waiter;
      // run takes its own reference on the connection before the proxy owns it, so the test can
      // close it and later release that reference. It reports the waiting thread's id, or 0 if
      // subscribing failed. It returns whether the stream yielded a value, so false means the
      // stream ended.
      auto run = [&](dbus::Connection connection) {
        made.set_value(G_DBUS_CONNECTION(g_object_ref(connection.get())));
        dbus::Proxy proxy(std::move(connection), SHELL_NAME, SHELL_PATH, SHELL_INTERFACE);
        proxy.set_stop_token(stop.get_token());
        auto stream = proxy.subscribe("Feedback");
        waiter.set_value(stream ? gettid() : 0);
        // A failed subscribe returns true, so the EXPECT_FALSE below marks the case as failed.
        if (!stream) return true;
        return stream->next().has_value();
      };
      std::future<bool> ended;
      if (own_context) {
        ended = std::async(std::launch::async, [&] {
          dbus::ThreadContext context;
          auto connection = dbus::open_bus_at(bus.address());
          if (!connection) return true;
          return run(std::move(*connection));
        });
      } else {
        // Opened on the test thread, which iterates no context, and then moved into the stream's
        // thread.
        auto connection = dbus::open_bus_at(bus.address());
        ASSERT_TRUE(connection.has_value()) << connection.error();
        ended = std::async(std::launch::async,
                           [&, c = std::move(*connection)]() mutable { return run(std::move(c)); });
      }
      auto connection = made.get_future();
      ASSERT_EQ(connection.wait_for(5s), std::future_status::ready);
      GDBusConnection* raw = connection.get();
      // Closed or stopped while the stream waits for a signal, not before it starts waiting.
      auto tid = waiter.get_future();
      ASSERT_EQ(tid.wait_for(5s), std::future_status::ready);
      const pid_t stream_thread = tid.get();
      // The close or stop must hit a stream that is already blocked waiting.
      EXPECT_TRUE(stream_thread != 0 && thread_waits_within(stream_thread, 5s))
          << "the stream never waited";
      if (by_stop)
        stop.request_stop();
      else
        g_dbus_connection_close_sync(raw, nullptr, nullptr);
      const bool on_time = ended.wait_for(5s) == std::future_status::ready;
      EXPECT_TRUE(on_time);
      if (on_time) {
        EXPECT_FALSE(ended.get());
      } else {
        // The other way out, so that the thread can end and the remaining cases run.
        stop.request_stop();
        g_dbus_connection_close_sync(raw, nullptr, nullptr);
      }
      // Releases the reference taken in run.
      g_object_unref(raw);
    }
  }
}

TEST(DbusLayer, ConnectingWithoutABusFails) {
  TempDir dir;
  auto missing = dbus::open_bus_at("unix:path=" + (dir.path() / "none").string());
  EXPECT_FALSE(missing.has_value());
  // Unset gives the default system socket path, and a set variable is returned as it is.
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", std::nullopt);
  EXPECT_EQ(dbus::system_bus_address(), "unix:path=/var/run/dbus/system_bus_socket");
  ScopedEnv set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/tmp/x");
  EXPECT_EQ(dbus::system_bus_address(), "unix:path=/tmp/x");
}

}  // namespace
}  // namespace brumeau::test
