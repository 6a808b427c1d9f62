/*
 * These tests cover the power-profile watcher against a mock service built from the
 * power_profiles.py template on a private bus standing in for the system bus. The fixture starts
 * the service, changes its properties through Properties.Set or sends hand-built PropertiesChanged
 * signals through the mock's EmitSignal, and reads "power-saver" events from FakeShell by 1-based
 * index. Watcher runs watch_power_profile on a stoppable thread, and finish stops it and returns
 * its result. POWER_SAVER and SYSTEM_POWER_SAVER are globals, so the fixture resets them on entry
 * and exit.
 */
#include "power.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "support/bus.h"
#include "support/fake_shell.h"
#include "support/temp.h"

namespace brumeau {
namespace {

using test::DbusMock;
using test::FakeShell;
using test::PrivateBus;
using test::ScopedEnv;

constexpr const char* NAME = "org.freedesktop.UPower.PowerProfiles";
constexpr const char* PATH = "/org/freedesktop/UPower/PowerProfiles";
constexpr const char* IFACE = "org.freedesktop.UPower.PowerProfiles";
// Bounds both the wait for each event and the wait for the watcher to end on its own.
constexpr auto LIMIT = std::chrono::seconds(10);

// A private bus standing in for the system bus, with the flags back to their start values.
class PowerTest : public ::testing::Test {
 protected:
  PowerTest() {
    POWER_SAVER = false;
    SYSTEM_POWER_SAVER = false;
  }
  ~PowerTest() override {
    POWER_SAVER = false;
    SYSTEM_POWER_SAVER = false;
  }

  // emplace replaces any running service; the JSON is passed to the template as its parameters.
  void start_service(const std::string& parameters = "{}") {
    mock_.emplace(bus,
                  std::vector<std::string>{"--template", BRUMEAU_FAKES_DIR "/power_profiles.py",
                                           "-p", parameters},
                  true, NAME);
  }

  void set(const char* property, const char* value) {
    // Every value is sent as a string variant, including the wrong-case and trailing-space
    // profiles.
    auto result =
        test::call_method(bus.connection(), NAME, PATH, "org.freedesktop.DBus.Properties", "Set",
                          g_variant_new("(ssv)", IFACE, property, g_variant_new_string(value)));
    ASSERT_EQ(result.error, "");
  }

  // A PropertiesChanged of the service's own, with whatever values the test wants.
  void notify(GVariant* changed, std::vector<const char*> invalidated) {
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    for (const char* n : invalidated) g_variant_builder_add(&names, "s", n);
    GVariantBuilder args;
    // EmitSignal takes its arguments as an array of variants, matched to the signature "sa{sv}as":
    // interface name, changed values, invalidated names.
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&args, "v", g_variant_new_string(IFACE));
    g_variant_builder_add(&args, "v", changed);
    g_variant_builder_add(&args, "v", g_variant_builder_end(&names));
    auto result =
        test::call_method(bus.connection(), NAME, PATH, "org.freedesktop.DBus.Mock", "EmitSignal",
                          g_variant_new("(sssav)", "org.freedesktop.DBus.Properties",
                                        "PropertiesChanged", "sa{sv}as", &args));
    ASSERT_EQ(result.error, "");
  }

  // The payload of the n-th power-saver event (1-based), waiting for it.
  std::string event(size_t n) {
    auto events = shell.wait_for_events(n, LIMIT);
    if (events.size() < n) return "<none>";
    EXPECT_EQ(events[n - 1].name, "power-saver");
    return events[n - 1].payload;
  }

  PrivateBus bus;
  ScopedEnv system_bus{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()};
  FakeShell shell;
  std::optional<DbusMock> mock_;
};

// The watcher on a thread of its own, stopped at the end of the test.
class Watcher {
 public:
  explicit Watcher(webshell::Shell& shell)
      : ended_(ended_promise_.get_future()), thread_([this, &shell](std::stop_token stop) {
          result_ = watch_power_profile(shell, stop);
          // Set only after `result_` is stored, so a ready future in ends_within means the result
          // can be read.
          ended_promise_.set_value();
        }) {}
  // Whether the watcher returned by itself within `limit`.
  bool ends_within(std::chrono::milliseconds limit) {
    return ended_.wait_for(limit) == std::future_status::ready;
  }
  std::expected<void, std::string> finish() {
    thread_.request_stop();
    thread_.join();
    // Reading `result_` is safe here because the join has finished. value_or covers a thread that
    // never stored a result.
    return result_.value_or(std::unexpected(std::string("no result")));
  }

 private:
  std::promise<void> ended_promise_;
  std::future<void> ended_;
  std::optional<std::expected<void, std::string>> result_;
  std::jthread thread_;
};

TEST_F(PowerTest, FollowsTheProfileExactly) {
  start_service(R"({"ActiveProfile": "power-saver"})");
  Watcher watcher(shell);
  // The watcher sends one event for the profile it reads at start, before any change.
  EXPECT_EQ(event(1), "true");
  EXPECT_TRUE(SYSTEM_POWER_SAVER);

  struct Step {
    const char* profile;
    const char* payload;
  } steps[] = {
      {"balanced", "false"},    {"balanced", "false"},  // a notification that changes nothing
      {"Power-saver", "false"}, {"power-saver ", "false"}, {"power-saver", "true"},
      {"power-saver", "true"},  {"performance", "false"},
  };
  size_t n = 1;
  for (const Step& step : steps) {
    set("ActiveProfile", step.profile);
    EXPECT_EQ(event(++n), step.payload) << step.profile;
  }
  EXPECT_TRUE(watcher.finish().has_value());
  // n ends at 8: the start event plus one per step, so no extra events were sent.
  EXPECT_EQ(shell.events().size(), n);
  EXPECT_FALSE(SYSTEM_POWER_SAVER);
}

TEST_F(PowerTest, UserSettingKeepsPowerSavingOn) {
  // The user's flag forces every payload to "true", while SYSTEM_POWER_SAVER still follows only
  // the profile.
  POWER_SAVER = true;  // the setup step found the flag file
  start_service(R"({"ActiveProfile": "balanced"})");
  Watcher watcher(shell);
  EXPECT_EQ(event(1), "true");
  EXPECT_FALSE(SYSTEM_POWER_SAVER);
  set("ActiveProfile", "power-saver");
  EXPECT_EQ(event(2), "true");
  set("ActiveProfile", "performance");
  EXPECT_EQ(event(3), "true");
  POWER_SAVER = false;  // the tray item switched it off
  set("ActiveProfile", "performance");
  EXPECT_EQ(event(4), "false");
  EXPECT_TRUE(watcher.finish().has_value());
}

TEST_F(PowerTest, OnlyNotificationsOfTheActiveProfileCount) {
  start_service();
  Watcher watcher(shell);
  EXPECT_EQ(event(1), "false");
  set("PerformanceDegraded", "lap-detected");  // another property: no event
  set("ActiveProfile", "power-saver");
  EXPECT_EQ(event(2), "true");
  // Invalidated without a value: read again.
  notify(g_variant_new_parsed("@a{sv} {}"), {"ActiveProfile"});
  EXPECT_EQ(event(3), "true");
  EXPECT_TRUE(watcher.finish().has_value());
  EXPECT_EQ(shell.events().size(), 3u);
}

TEST_F(PowerTest, NotifiedValueThatIsNotAStringEndsTheWatcher) {
  start_service(R"({"ActiveProfile": "power-saver"})");
  Watcher watcher(shell);
  EXPECT_EQ(event(1), "true");
  // An int32 where a string belongs ends the watcher with an error that names the property.
  notify(g_variant_new_parsed("{'ActiveProfile': <int32 5>}"), {});
  ASSERT_TRUE(watcher.ends_within(LIMIT));
  auto result = watcher.finish();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("ActiveProfile"), std::string::npos) << result.error();
  EXPECT_EQ(shell.events().size(), 1u);
  EXPECT_TRUE(SYSTEM_POWER_SAVER);  // keeps its last value
}

// Failures at start: one line on standard error, no event, and the thread ends by itself.
TEST_F(PowerTest, FailuresAtStartAreLoggedOnce) {
  struct Case {
    const char* name;
    // When absent, no service is started, so the name is unknown on the bus.
    std::optional<std::string> parameters;  // no service when absent
    std::optional<std::string> address;     // the bus's own when absent
    const char* detail;
  } cases[] = {
      {"no service", std::nullopt, std::nullopt, "org.freedesktop.DBus.Error.ServiceUnknown: "},
      {"not a string", R"({"ActiveProfile": 7})", std::nullopt, "ActiveProfile"},
      {"no bus", std::nullopt, "unix:path=/nonexistent/brumeau-test-bus", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.parameters) start_service(*c.parameters);
    // Overrides the fixture's address for this case only.
    ScopedEnv address("DBUS_SYSTEM_BUS_ADDRESS", c.address.value_or(bus.address()));
    ::testing::internal::CaptureStderr();
    std::jthread thread([this] { run_power_profile_thread(shell); });
    // The join returns only because run_power_profile_thread ends by itself on each failure.
    thread.join();
    std::string err = ::testing::internal::GetCapturedStderr();
    const std::string prefix = "brumeau: power profile unavailable: ";
    // rfind from position 0 equals 0 only when the output starts with the prefix.
    EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
    EXPECT_NE(err.find(c.detail, prefix.size()), std::string::npos) << err;
    // Exactly one newline, and it is the last character: a single line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_TRUE(shell.events().empty());
    // Removes this case's service so the next case starts without one.
    mock_.reset();
  }
}

TEST(PowerSaverPath, UnderHomeOrRelative) {
  {
    ScopedEnv home("HOME", "/home/léa");
    EXPECT_EQ(power_saver_path(), std::filesystem::path("/home/léa/.config/brumeau/power-saver"));
  }
  // An unset HOME, and one that is not valid UTF-8 because 0xFF never occurs in UTF-8, both give
  // the relative path. A valid non-ASCII HOME such as "léa" is kept.
  for (std::optional<std::string> bad :
       {std::optional<std::string>(), std::optional<std::string>("/home/\xff")}) {
    ScopedEnv home("HOME", bad);
    EXPECT_EQ(power_saver_path(), std::filesystem::path(".config/brumeau/power-saver"));
  }
}

}  // namespace
}  // namespace brumeau
