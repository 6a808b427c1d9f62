// The session-bus name that keeps the program to one per session: the first claim owns it for as
// long as its connection stays, a claim beside it finds the program running, and a bus that is
// missing or never answers gives no answer within the limit, so that start-up goes on without the
// check.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "startup.h"
#include "support/bus.h"
#include "support/shell_mock.h"
#include "support/temp.h"

namespace brumeau {
namespace {

using namespace std::chrono_literals;

constexpr auto LIMIT = 5s;

// The unique name that owns `name` on `bus`, or "" when none does.
std::string owner(test::PrivateBus& bus, const char* name) {
  auto reply =
      test::call_method(bus.connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", name));
  if (!reply.reply) return "";
  const char* unique = nullptr;
  g_variant_get(reply.reply, "(&s)", &unique);
  return unique;
}

TEST(SessionName, TheFirstClaimOwnsTheNameUntilItsConnectionGoesAndAClaimBesideItFindsItRunning) {
  test::PrivateBus bus;
  SessionName first = claim_session_name(APPLICATION_ID, LIMIT, bus.address());
  ASSERT_EQ(first.claim, NameClaim::owned) << first.error;
  ASSERT_TRUE(first.connection);
  EXPECT_EQ(owner(bus, "org.corvane.brumeau"), first.connection.unique_name());

  // Not queued behind the owner: a second start is told at once, and owns nothing later.
  SessionName second = claim_session_name(APPLICATION_ID, LIMIT, bus.address());
  EXPECT_EQ(second.claim, NameClaim::already_running);
  EXPECT_FALSE(second.connection);

  // The owner's connection goes as its process would: the name is free for the next start.
  g_dbus_connection_close_sync(first.connection.get(), nullptr, nullptr);
  ASSERT_TRUE(bus.wait_for_name("org.corvane.brumeau", false));
  SessionName third = claim_session_name(APPLICATION_ID, LIMIT, bus.address());
  EXPECT_EQ(third.claim, NameClaim::owned) << third.error;
}

TEST(SessionName, NoBusOrASilentOneIsNoAnswerWithinTheLimit) {
  test::TempDir dir;
  // A socket that takes the connection and never says a word: the bus's handshake never comes.
  const std::string silent_path = (dir.path() / "silent").string();
  const int silent = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, silent_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(silent, 4), 0);

  struct Case {
    const char* name;
    std::string address;
  } cases[] = {
      {"no socket", "unix:path=" + (dir.path() / "none").string()},
      {"not an address", "nowhere"},
      {"silent", "unix:path=" + silent_path},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    SessionName claimed = claim_session_name(APPLICATION_ID, 500ms, c.address);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(claimed.claim, NameClaim::no_bus) << c.name;
    EXPECT_FALSE(claimed.connection) << c.name;
    EXPECT_FALSE(claimed.error.empty()) << c.name;
    // Bounded, with room for a loaded machine: the blocking connect alone would never return.
    EXPECT_LT(took, 30s) << c.name;
  }
  close(silent);
}

// With no address in the environment and no bus in the runtime folder, GLib asks `dbus-launch`
// for one (the stand-in first on PATH here): the lookup counts within the limit.
class AddressLookup : public ::testing::Test {
 protected:
  void wait_for_launcher() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(launcher.path() / "pid") &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
  }

  test::TempDir launcher;
  test::TempDir runtime;
  test::ScopedEnv no_address{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  test::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.path().string()};
  // GLib starts no launcher without an X display; the stand-in needs none.
  test::ScopedEnv display{"DISPLAY", ":99"};
  test::ScopedEnv fake_dir{"FAKE_DBUS_LAUNCH_DIR", launcher.path().string()};
  test::ScopedEnv path{"PATH",
                       std::string(BRUMEAU_FAKES_DIR "/dbus-launch:") + std::getenv("PATH")};
};

TEST_F(AddressLookup, ALauncherThatNeverAnswersIsNoAnswerWithinTheLimit) {
  const auto start = std::chrono::steady_clock::now();
  SessionName claimed = claim_session_name(APPLICATION_ID, 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(claimed.claim, NameClaim::no_bus);
  EXPECT_FALSE(claimed.connection);
  EXPECT_EQ(claimed.error, "the session bus's address was not found in time");
  // The launcher was asked, and is still waited on by the lookup alone.
  wait_for_launcher();
  EXPECT_TRUE(std::filesystem::exists(launcher.path() / "args"));
  EXPECT_LT(took, 20s);
  // The stand-in that never answers ends with the test.
  const std::string pid = test::read_file(launcher.path() / "pid");
  ASSERT_FALSE(pid.empty());
  kill(std::stoi(pid), SIGTERM);
}

TEST_F(AddressLookup, TheAddressTheLauncherGivesIsClaimedOn) {
  test::PrivateBus bus;
  test::write_file(launcher.path() / "address", bus.address());
  SessionName claimed = claim_session_name(APPLICATION_ID, LIMIT);
  ASSERT_EQ(claimed.claim, NameClaim::owned) << claimed.error;
  EXPECT_EQ(owner(bus, "org.corvane.brumeau"), claimed.connection.unique_name());
}

}  // namespace
}  // namespace brumeau
