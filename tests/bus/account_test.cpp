// The sign-in listener on a link thread, fed Entered signals by the stand-in extension on a
// private bus, with a loopback server as the answer server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "assistant/account.h"
#include "shell_bridge/bridge.h"
#include "support/fake_shell.h"
#include "support/http_server.h"
#include "support/shell_mock.h"
#include "support/temp.h"

namespace brumeau::test {
namespace {

using namespace std::chrono_literals;

// Empties the shared bridge channel. The stop is requested before the loop, so receive is not left
// waiting for new messages, and the loop ends at the first empty result. The receiver lock keeps
// any other reader from taking messages meanwhile.
void drain_bridge_channel() {
  std::stop_source stopped;
  stopped.request_stop();
  std::lock_guard receiver(BRIDGE_CHANNEL.receiver);
  while (BRIDGE_CHANNEL.receive(stopped.get_token())) {
  }
}

class EnteredListener : public ::testing::Test {
 protected:
  EnteredListener() {
    // Drained in both the constructor and the destructor, so that no test sees bridge messages
    // left by another; the first test counts what is pending on that channel.
    drain_bridge_channel();
    // The status path answers with a JSON account, and the sign-in path answers with the token in
    // a header. Any other path, such as the code request counted by until_listening, gets no
    // content set here.
    server.handle([](const httplib::Request& request, httplib::Response& response) {
      if (request.path == "/me") {
        response.set_content(R"({"email":"ana@exemple.fr","plan":"pro","used":1,"limit":2})",
                             "application/json");
      } else if (request.path == "/api/auth/sign-in/email-otp") {
        response.set_header("set-auth-token", "jeton-du-bus");
      }
    });
  }
  ~EnteredListener() override { drain_bridge_channel(); }

  // Counts recorded requests whose path matches exactly. For example, two code requests and one
  // status request give 2 for the code path.
  size_t requests_to(const std::string& path) {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path ? 1 : 0;
    return n;
  }
  // Signals sent before the listener subscribed are lost: send the e-mail prompt's answer until
  // one more code request reaches the server.
  bool until_listening() {
    const std::string send = "/api/auth/email-otp/send-verification-otp";
    size_t before = requests_to(send);
    return wait_until(
        [&] {
          // Each round emits the e-mail prompt's answer and then sleeps 20 ms before checking.
          // Emitting goes on until one round is heard, so several probes may reach the listener
          // and each may ask for a code.
          extension.emit("Entered", "ss",
                         {g_variant_new_string("login-email"), g_variant_new_string("sonde@x")});
          std::this_thread::sleep_for(20ms);
          return requests_to(send) > before;
        },
        10s);
  }
  // The text of every shell event named "answer", in arrival order. An answer without a text field
  // gives "".
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& e : shell.events()) {
      if (e.name == "answer") out.push_back(nlohmann::json::parse(e.payload).value("text", ""));
    }
    return out;
  }

  // Members are built in declaration order, so the server exists before its URL goes into the
  // environment, and the bus exists before its address is set and the extension joins it.
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  LoopbackServer server;
  ScopedEnv url{"BRUMEAU_BACKEND_URL", server.url()};
  PrivateBus bus;
  ScopedEnv session{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
  ShellExtension extension{bus};
  FakeShell shell;
};

TEST_F(EnteredListener, CodePromptSignsInAndShowsTheStatus) {
  // A local of the test body, so the link thread is destroyed before the fixture's server and bus.
  LinkThread link(shell, listen_entered);
  ASSERT_TRUE(until_listening());
  // The e-mail and code carry stray spaces and a newline. The sign-in body checked below holds
  // them trimmed.
  extension.emit(
      "Entered", "ss",
      {g_variant_new_string("login-code: ana@exemple.fr "), g_variant_new_string(" 4242\n")});
  const std::string status =
      "Connecté : ana@exemple.fr. Offre Brumeau Pro, 1 question(s) sur 2 ce mois-ci.";
  ASSERT_TRUE(wait_until([&] {
    auto t = texts();
    return std::find(t.begin(), t.end(), status) != t.end();
  }));
  // The token from the sign-in response's header ends up in the session file under the temporary
  // HOME.
  EXPECT_EQ(read_file(home.path() / ".config/brumeau/session"), "jeton-du-bus");
  for (const auto& r : server.requests()) {
    if (r.path == "/api/auth/sign-in/email-otp") {
      EXPECT_EQ(r.body, R"({"email":"ana@exemple.fr","otp":"4242"})");
    }
  }
  // The probes' code prompts went to the bridge channel for the pump.
  std::lock_guard receiver(BRIDGE_CHANNEL.receiver);
  EXPECT_GT(BRIDGE_CHANNEL.pending(), 0u);
}

TEST_F(EnteredListener, BodyOfTheWrongTypeEndsTheListenerAndTheLinkStartsAnother) {
  // Created before the link thread, so it captures every line the listener writes.
  StderrCapture errors;
  LinkThread link(shell, listen_entered);
  ASSERT_TRUE(until_listening());
  // One string where two are expected, so the listener fails on the signature.
  extension.emit("Entered", "s", {g_variant_new_string("login-email")});
  EXPECT_TRUE(wait_until([&] {
    return errors.text().find("Entered has the signature (s) where (ss) was expected") !=
           std::string::npos;
  }));
  // Exactly one such line, so the failing listener ended once and was not retried in a loop.
  EXPECT_EQ(errors.count_lines("brumeau: shell extension unreachable: "), 1u);
  // A code request reaching the server again shows that a new listener subscribed.
  EXPECT_TRUE(until_listening());
}

}  // namespace
}  // namespace brumeau::test
