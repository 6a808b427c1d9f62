// The guide loop over a private bus: its own connection to the mocked extension, whose Screenshot
// names files of sizes the test chose, the local `claude` stand-in for the model, the real history,
// and the feedback listener's "close". Only the waits run on a virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "assistant/guide.h"
#include "assistant/listeners.h"
#include "brain/history.h"
#include "support/fake_shell.h"
#include "support/shell_mock.h"
#include "support/temp.h"

namespace brumeau::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Each test gets a temporary HOME and work directory, a private session bus with the mocked
// extension on it, a FakeShell that collects events for the page, and a virtual clock. Members are
// built in declaration order, so `dir`, `home` and `bus` exist before the paths and environment
// entries that use them.
class GuideOnTheBus : public ::testing::Test {
 protected:
  GuideOnTheBus() {
    fs::create_directories(home.path() / ".local/bin");
    fs::create_symlink(BRUMEAU_FAKES_DIR "/claude", home.path() / ".local/bin/claude");
    fs::create_directories(record);
    // The conversation history is global, so it is reset on entry and again in the destructor to
    // keep tests from seeing each other's exchanges.
    brain::CONVERSATIONS.reset();
    GUIDE_ACTIVE = true;
  }
  ~GuideOnTheBus() override {
    GUIDE_ACTIVE = false;
    brain::CONVERSATIONS.reset();
  }

  // Screenshot n (from 1) names shots/<n>.png; the sizes are written beforehand.
  void screens(const std::vector<std::size_t>& sizes) {
    fs::create_directories(shots);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      write_file(shots / (std::to_string(i + 1) + ".png"), std::string(sizes[i], 'p'));
    }
    // The mocked method counts its own calls on `self` and returns the n-th file's path with six
    // integers. These are 0, 0, 1280, 800, 1280, 800, which give the monitor and the image size
    // checked in the payload and prompt. A call past the last written size names a file that does
    // not exist.
    extension.set_method("Screenshot", "", "siiiiii",
                         "self.shots = getattr(self, 'shots', 0) + 1\n"
                         "ret = ('" +
                             shots.string() + "/%d.png' % self.shots, 0, 0, 1280, 800, 1280, 800)");
  }
  void model_says(std::string_view answer) {
    write_file(
        dir.path() / "out",
        Json({{"type", "result"}, {"is_error", false}, {"result", std::string(answer)}}).dump() +
            "\n");
  }
  int screenshot_calls() {
    int count = 0;
    for (const auto& call : extension.calls()) count += call == "Screenshot()";
    return count;
  }
  // The virtual clock; `on_sleep` runs inside each wait.
  GuideTiming timing(std::function<void(std::size_t)> on_sleep = {}) {
    return GuideTiming{
        [this, on_sleep](std::chrono::milliseconds span) {
          now += span;
          const std::size_t index = sleeps++;
          if (on_sleep) on_sleep(index);
        },
        [this] { return now; },
    };
  }

  TempDir dir;
  TempDir home;
  fs::path shots = dir.path() / "shots";
  fs::path record = dir.path() / "record";
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv path_env{"PATH", "/usr/bin:/bin"};
  ScopedEnv record_env{"FAKE_CLAUDE_RECORD", record.string()};
  ScopedEnv stdout_env{"FAKE_CLAUDE_STDOUT", (dir.path() / "out").string()};
  ScopedEnv url_env{"BRUMEAU_BACKEND_URL", std::nullopt};
  ScopedEnv dev_env{"BRUMEAU_DEV", std::nullopt};
  PrivateBus bus;
  // Declared after `bus` because it takes the bus's address, so code under test that opens its own
  // session connection reaches this private bus.
  ScopedEnv session{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
  ShellExtension extension{bus};
  FakeShell shell;
  std::chrono::steady_clock::time_point now{};
  std::size_t sleeps = 0;
};

TEST_F(GuideOnTheBus, ASettledChangeIsAnsweredShownAndRecorded) {
  screens({100'000, 150'000, 150'000});
  model_says("Parfait, c'est envoyé ! [FIN] [POINT:100,50:Envoyer]");
  extension.clear_calls();
  // fetch_add returns the old generation, so adding 1 gives the value GUIDE_GEN now holds, which
  // this run is started with.
  run_guide_timed(shell, GUIDE_GEN.fetch_add(1) + 1, timing());

  EXPECT_EQ(screenshot_calls(), 3);
  EXPECT_EQ(extension.calls().size(), 3u) << "the loop asks the extension for screenshots only";

  // The model was asked the guide prompt about the settled screenshot.
  Json input = Json::parse(read_file(record / "input"));
  // The message content puts the image first, then the size line, and ends with the guide prompt.
  const Json& content = input.at("message").at("content");
  EXPECT_EQ(content.back().at("text"), GUIDE_PROMPT);
  const std::string image = content.front().at("source").at("data");
  // 150,000 bytes make 50,000 three-byte groups, and each becomes four base64 characters: 200,000,
  // with no padding.
  EXPECT_EQ(image.size(), 200'000u) << "the base64 of the 150,000-byte third screenshot";
  EXPECT_EQ(content.at(1).at("text"), "capture de l'écran : 1280x800 pixels");

  auto events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "answer");
  Json payload = Json::parse(events[0].payload);
  EXPECT_EQ(payload.at("text"), "Parfait, c'est envoyé !");
  // Both tags are cut from the shown text; the POINT tag's coordinates become doubles next to its
  // label.
  EXPECT_EQ(payload.at("point"), Json({100.0, 50.0, "Envoyer"}));
  // The first four integers returned by the mocked Screenshot.
  EXPECT_EQ(payload.at("monitor"), Json({0, 0, 1280, 800}));
  EXPECT_TRUE(payload.at("confirm").is_null());

  Json history = Json::parse(read_file(home.path() / ".local/share/brumeau/conversations.json"));
  ASSERT_EQ(history.size(), 1u);
  // The guide's turn is recorded under the fixed question "(suite du guidage)".
  EXPECT_EQ(history[0].at("exchanges"),
            Json::array({Json::array({"(suite du guidage)", "Parfait, c'est envoyé !"})}));
}

TEST_F(GuideOnTheBus, CloseFromTheFollowUpFieldEndsTheLoop) {
  // Two hundred shots, so the loop cannot run out of files before the close arrives.
  screens(std::vector<std::size_t>(200, 100'000));
  LinkThread feedback(shell, listen_feedback, 50ms);
  // Signals sent before the listener has subscribed are lost, so "good" is re-emitted until the
  // page hears one. This proves the listener is live before the loop starts.
  ASSERT_TRUE(wait_until(
      [&] {
        extension.emit("Feedback", "s", {g_variant_new_string("good")});
        std::this_thread::sleep_for(20ms);
        return !shell.events().empty();
      },
      20s));
  // Events from the readiness probe are counted so the close can be told apart from them.
  const std::size_t heard = shell.events().size();
  extension.clear_calls();

  // The user closes the field while the loop waits before its third screenshot.
  bool closed = false;
  run_guide_timed(shell, GUIDE_GEN.fetch_add(1) + 1, timing([&](std::size_t sleep) {
                    // Only the wait with index 3 (the fourth) triggers the close. The expected
                    // count of two screenshots shows that the loop took two shots before that wait
                    // and none after it.
                    if (sleep != 3) return;
                    extension.emit("Feedback", "s", {g_variant_new_string("close")});
                    // The listener moves the generation before it tells the page.
                    closed = wait_until(
                        [&] {
                          auto events = shell.events();
                          return events.size() > heard && events.back().payload == "\"close\"";
                        },
                        30s);
                  }));
  ASSERT_TRUE(closed);
  EXPECT_EQ(screenshot_calls(), 2);
  EXPECT_TRUE(GUIDE_ACTIVE.load()) << "closing the field leaves guide mode on";
}

TEST_F(GuideOnTheBus, NoExtensionOrNoBusStopsTheLoopWithOneLine) {
  // Without the extension, the first Screenshot call fails with ServiceUnknown.
  extension.stop();
  {
    StderrCapture err;
    run_guide_timed(shell, GUIDE_GEN.fetch_add(1) + 1, timing());
    EXPECT_EQ(
        err.count_lines("brumeau: guide stopped: org.freedesktop.DBus.Error.ServiceUnknown: "), 1u)
        << err.text();
    EXPECT_EQ(err.count_lines("brumeau:"), 1u) << err.text();
    EXPECT_EQ(sleeps, 2u) << "the first wait and one pass";
  }
  {
    sleeps = 0;
    // A socket path inside the temporary directory that nothing listens on.
    ScopedEnv nowhere{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "none").string()};
    StderrCapture err;
    run_guide_timed(shell, GUIDE_GEN.fetch_add(1) + 1, timing());
    EXPECT_EQ(err.count_lines("brumeau: guide stopped: "), 1u) << err.text();
    EXPECT_EQ(err.count_lines("brumeau:"), 1u) << err.text();
    EXPECT_EQ(sleeps, 0u) << "the connection fails before the first wait";
  }
  // Neither failure sends anything to the page.
  EXPECT_TRUE(shell.events().empty());
}

}  // namespace
}  // namespace brumeau::test
