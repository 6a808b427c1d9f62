// The page's commands: what each argument form posts on the bridge channel or answers.
#include "shell_bridge/commands.h"

#include <gtest/gtest.h>

#include "power.h"
#include "shell_bridge/bridge.h"
#include "support/fake_shell.h"

namespace brumeau::test {
namespace {

using webshell::Json;

// The token is stopped before the first receive, so the loop relies on receive to hand back what
// is already queued and then come back empty instead of waiting.
std::vector<BridgeRequest> drain() {
  std::vector<BridgeRequest> out;
  std::stop_source stopped;
  stopped.request_stop();
  // Holds the channel's receiver lock for the whole drain.
  std::lock_guard receiver(BRIDGE_CHANNEL.receiver);
  while (auto r = BRIDGE_CHANNEL.receive(stopped.get_token())) out.push_back(std::move(*r));
  return out;
}

// handled is what dispatch_ipc_command returned; ok and value are the reply given to the call, if
// any.
struct Outcome {
  bool handled = false;
  std::optional<bool> ok;  // unset: no reply
  Json value;
  bool replied_when_declined = false;
};

// The reply callback writes into the local outcome by reference, so only a reply given before this
// function returns is seen.
Outcome dispatch(FakeShell& shell, const std::string& name, const Json& args) {
  Outcome outcome;
  auto call = std::make_shared<webshell::CommandCall>(name, args, [&](bool ok, const Json& value) {
    outcome.ok = ok;
    outcome.value = value;
  });
  outcome.handled = dispatch_ipc_command(shell, call);
  // A declined call must come back unanswered, so that the shell can answer it.
  outcome.replied_when_declined = !outcome.handled && outcome.ok.has_value();
  return outcome;
}

// Builds the same rejection text the shell library builds, so a case can be compared whole.
std::string invalid(const std::string& command, const std::string& key, const std::string& detail) {
  return webshell::invalid_argument_text(command, key, detail);
}

struct Case {
  const char* what;
  const char* command;
  const char* args;
  // A case with an error must post nothing; its posted list stays empty.
  std::optional<std::string> error;  // the rejection, or nullopt when it succeeds
  std::vector<BridgeRequest> posted;
};

// Each argument is read in a fixed order and the first failure is the one reported: place reads x
// before y, so {"y": 1.5} is reported as a missing x; follow_up reads at before confirm. Keys that
// are not read, such as "other", are ignored.
TEST(PageCommands, ArgumentsAreReadStrictlyAndInOrder) {
  // The shared tail of follow_up's "at" errors, e.g. "invalid length 1, expected an array of two
  // integers".
  const std::string two = ", expected an array of two integers";
  // The 32-bit edge rows check the i32 range exactly: 2147483648 is INT32_MAX + 1 and -2147483649
  // is INT32_MIN - 1. For follow_up, a null "at" drops the label, and arguments that are not an
  // object give an empty FollowUp, whereas place reports them as a missing x.
  std::vector<Case> cases{
      {"place", "place", R"({"x": 3, "y": -4, "other": true})", std::nullopt, {Place{3, -4}}},
      {"place at the 32-bit edges",
       "place",
       R"({"x": -2147483648, "y": 2147483647})",
       std::nullopt,
       {Place{INT32_MIN, INT32_MAX}}},
      {"place x too big",
       "place",
       R"({"x": 2147483648, "y": 0})",
       invalid("place", "x", "invalid value: integer `2147483648`, expected i32"),
       {}},
      {"place x too small",
       "place",
       R"({"x": -2147483649, "y": 0})",
       invalid("place", "x", "invalid value: integer `-2147483649`, expected i32"),
       {}},
      {"place x first",
       "place",
       R"({"y": 1.5})",
       webshell::missing_argument_text("place", "x"),
       {}},
      {"place y float",
       "place",
       R"({"x": 1, "y": 1.5})",
       invalid("place", "y", "invalid type: floating point `1.5`, expected i32"),
       {}},
      {"place y null",
       "place",
       R"({"x": 1, "y": null})",
       invalid("place", "y", "invalid type: null, expected i32"),
       {}},
      {"place y string",
       "place",
       R"({"x": 1, "y": "2"})",
       invalid("place", "y", "invalid type: string \"2\", expected i32"),
       {}},
      {"place not an object",
       "place",
       R"([1, 2])",
       webshell::missing_argument_text("place", "x"),
       {}},
      {"follow_up with a point, no label",
       "follow_up",
       R"({"at": [10, 20]})",
       std::nullopt,
       {FollowUp{FollowUpTarget{10, 20, "", std::nullopt}}}},
      {"follow_up with a label",
       "follow_up",
       R"({"at": [-10, 20], "confirm": "Oui, vas-y"})",
       std::nullopt,
       {FollowUp{FollowUpTarget{-10, 20, "Oui, vas-y", std::nullopt}}}},
      {"follow_up with the consent its label asks for",
       "follow_up",
       R"({"at": [3, 4], "confirm": "✅ Autoriser à remplir", "consent": 12})",
       std::nullopt,
       {FollowUp{FollowUpTarget{3, 4, "✅ Autoriser à remplir", 12}}}},
      {"follow_up null consent",
       "follow_up",
       R"({"at": [3, 4], "confirm": "x", "consent": null})",
       std::nullopt,
       {FollowUp{FollowUpTarget{3, 4, "x", std::nullopt}}}},
      {"follow_up negative consent",
       "follow_up",
       R"({"at": [3, 4], "confirm": "x", "consent": -1})",
       invalid("follow_up", "consent", "invalid type: integer `-1`, expected an unsigned integer"),
       {}},
      {"follow_up consent as text",
       "follow_up",
       R"({"at": [3, 4], "confirm": "x", "consent": "12"})",
       invalid("follow_up", "consent", "invalid type: string \"12\", expected an unsigned integer"),
       {}},
      {"follow_up null label",
       "follow_up",
       R"({"at": [1, 2], "confirm": null})",
       std::nullopt,
       {FollowUp{FollowUpTarget{1, 2, "", std::nullopt}}}},
      {"follow_up null point drops the label",
       "follow_up",
       R"({"at": null, "confirm": "x"})",
       std::nullopt,
       {FollowUp{}}},
      {"follow_up without arguments", "follow_up", R"({})", std::nullopt, {FollowUp{}}},
      {"follow_up arguments not an object", "follow_up", R"("x")", std::nullopt, {FollowUp{}}},
      {"follow_up one element",
       "follow_up",
       R"({"at": [1]})",
       invalid("follow_up", "at", "invalid length 1" + two),
       {}},
      {"follow_up no element",
       "follow_up",
       R"({"at": []})",
       invalid("follow_up", "at", "invalid length 0" + two),
       {}},
      {"follow_up three elements",
       "follow_up",
       R"({"at": [1, 2, 3]})",
       invalid("follow_up", "at", "invalid length 3" + two),
       {}},
      {"follow_up float element",
       "follow_up",
       R"({"at": [1.5, 2]})",
       invalid("follow_up", "at", "invalid type: floating point `1.5`, expected i32"),
       {}},
      {"follow_up element too big",
       "follow_up",
       R"({"at": [1, 4294967296]})",
       invalid("follow_up", "at", "invalid value: integer `4294967296`, expected i32"),
       {}},
      {"follow_up point not an array",
       "follow_up",
       R"({"at": {"x": 1}})",
       invalid("follow_up", "at", "invalid type: map" + two),
       {}},
      {"follow_up bad label without a point",
       "follow_up",
       R"({"confirm": 3})",
       invalid("follow_up", "confirm", "invalid type: integer `3`, expected a string"),
       {}},
      {"follow_up point checked before label",
       "follow_up",
       R"({"at": [1], "confirm": 3})",
       invalid("follow_up", "at", "invalid length 1" + two),
       {}},
      {"monitor_at missing y",
       "monitor_at",
       R"({"x": 1})",
       webshell::missing_argument_text("monitor_at", "y"),
       {}},
      {"monitor_at x bool",
       "monitor_at",
       R"({"x": true, "y": 1})",
       invalid("monitor_at", "x", "invalid type: boolean `true`, expected i32"),
       {}},
  };
  FakeShell shell;
  // BRIDGE_CHANNEL is shared by the whole test program, so requests left by earlier tests are
  // thrown away first.
  drain();
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto outcome = dispatch(shell, c.command, Json::parse(c.args));
    // Every command in the table is handled and answered, rejections included.
    EXPECT_TRUE(outcome.handled);
    ASSERT_TRUE(outcome.ok.has_value());
    if (c.error) {
      EXPECT_FALSE(*outcome.ok);
      EXPECT_EQ(outcome.value, Json(*c.error));
    } else {
      EXPECT_TRUE(*outcome.ok);
      EXPECT_TRUE(outcome.value.is_null());
    }
    // Draining after each case compares that case's posts alone.
    EXPECT_EQ(drain(), c.posted);
  }
}

// The reply is user || system for all four combinations, and the extra "x" argument changes
// nothing.
TEST(PageCommands, PowerSaverIsEitherFlagAndIgnoresArguments) {
  FakeShell shell;
  for (auto [user, system] :
       {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    POWER_SAVER = user;
    SYSTEM_POWER_SAVER = system;
    auto outcome = dispatch(shell, "power_saver", Json{{"x", "ignored"}});
    ASSERT_TRUE(outcome.ok.has_value());
    EXPECT_TRUE(*outcome.ok);
    EXPECT_EQ(outcome.value, Json(user || system));
  }
  // Both flags are global; they are put back to false for the tests that follow.
  POWER_SAVER = false;
  SYSTEM_POWER_SAVER = false;
}

// Only exact names are taken: a different case, a hyphen, a trailing space or an empty name each
// leave the call to the shell.
TEST(PageCommands, OtherNamesAreLeftToTheShell) {
  FakeShell shell;
  for (auto name : {"Place", "monitorAt", "follow-up", "", "place "}) {
    SCOPED_TRACE(name);
    auto outcome = dispatch(shell, name, Json{{"x", 1}, {"y", 2}});
    EXPECT_FALSE(outcome.handled);
    // A declined call stays unanswered, so the shell can still answer it.
    EXPECT_FALSE(outcome.replied_when_declined);
  }
  // No declined call posts anything on the channel.
  EXPECT_TRUE(drain().empty());
}

}  // namespace
}  // namespace brumeau::test
