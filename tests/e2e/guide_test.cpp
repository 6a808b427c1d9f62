// Guide mode in the whole program: "Mode guide" ticked over the tray's dbusmenu, one typed
// question answered by the `claude` stand-in, then a change of the screenshot that the loop
// notices, answers, shows and records, and the end marker that ends it. The program has no
// shortened waits: this runs on the real 8 s and 3 s.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "assistant/guide.h"
#include "support/bus.h"
#include "support/bus_watch.h"
#include "support/display.h"
#include "support/program.h"
#include "support/shell_mock.h"
#include "support/temp.h"
#include "support/tray_menu.h"
#include "util/process.h"

namespace brumeau {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string claude_result(std::string_view text) {
  return Json({{"type", "result"}, {"is_error", false}, {"result", std::string(text)}}).dump() +
         "\n";
}

class GuideProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* binary = std::getenv("BRUMEAU_BINARY");
    ASSERT_NE(binary, nullptr);
    fs::create_directories(home.path() / ".local/bin");
    fs::create_symlink(BRUMEAU_FAKES_DIR "/claude", home.path() / ".local/bin/claude");
    fs::create_directories(record);
    test::write_file(work.path() / "before.png", std::string(100'000, 'a'));
    test::write_file(work.path() / "after.png", std::string(200'000, 'b'));
    test::write_file(answer_file, claude_result("Clique sur « Envoyer ». [POINT:640,400:Envoyer]"));

    watcher.emplace(bus,
                    std::vector<std::string>{"--template", BRUMEAU_FAKES_DIR "/status_notifier.py"},
                    false, "org.kde.StatusNotifierWatcher");
    ASSERT_TRUE(watch.flush(bus.connection())) << "the bus watch never came up";
    // The question and the loop's first screenshot see one screen; from the third on, another.
    extension.set_method("Screenshot", "", "siiiiii",
                         "self.shots = getattr(self, 'shots', 0) + 1\n"
                         "ret = ('" +
                             (work.path() / "before.png").string() +
                             "' if self.shots <= 2 "
                             "else '" +
                             (work.path() / "after.png").string() +
                             "', 0, 0, 1280, 800, 1280, 800)");

    child.emplace(std::vector<std::string>{binary},
                  test::program_environment(
                      {display.display(), bus.address(), home.path(), runtime.path()},
                      {"FAKE_CLAUDE_STDERR", "FAKE_CLAUDE_STDERR_FILL", "FAKE_CLAUDE_CLOSE_INPUT"},
                      {"FAKE_CLAUDE_STDOUT=" + answer_file.string(),
                       "FAKE_CLAUDE_RECORD=" + record.string()}));
  }
  void TearDown() override { child.reset(); }
  std::string program_err() { return child ? child->err() : std::string(); }

  test::CallResult call(const std::string& name, const std::string& path,
                        const std::string& interface, const std::string& method, GVariant* args) {
    return test::call_method(bus.connection(), name, path, interface, method, args);
  }

  // Whether some connection listens for the extension's `member` signal.
  bool subscribed_to(std::string_view member) {
    auto rules = call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                      "org.freedesktop.DBus.Debug.Stats", "GetAllMatchRules", nullptr);
    if (!rules.reply) return false;
    gchar* printed = g_variant_print(rules.reply, FALSE);
    const bool found =
        std::string(printed).find("member='" + std::string(member) + "'") != std::string::npos;
    g_free(printed);
    return found;
  }
  int count_calls(std::string_view prefix) {
    int count = 0;
    for (const auto& c : extension.calls()) count += c.starts_with(prefix);
    return count;
  }
  Json history() {
    std::error_code error;
    const fs::path file = home.path() / ".local/share/brumeau/conversations.json";
    if (!fs::exists(file, error)) return Json::array();
    Json parsed = Json::parse(test::read_file(file), nullptr, false);
    return parsed.is_array() && parsed.size() == 1 ? parsed[0].at("exchanges") : Json::array();
  }

  test::Xvfb display;
  test::PrivateBus bus;
  test::TempDir home;
  test::TempDir runtime;
  test::TempDir work;
  fs::path record = work.path() / "record";
  fs::path answer_file = work.path() / "answer";
  test::BusWatch watch{bus.address(), work.path() / "bus.log"};
  std::optional<test::DbusMock> watcher;
  test::ShellExtension extension{bus};
  std::optional<test::RunningProgram> child;
  test::Tray tray{bus};
};

TEST_F(GuideProgram, TickedGuideModeAnswersASettledChangeAndEndsOnTheEndMarker) {
  ASSERT_TRUE(tray.find()) << program_err();
  std::optional<test::MenuEntry> guide;
  ASSERT_TRUE(
      test::wait_until([&] { return (guide = tray.entry("Mode guide")).has_value(); }, 60s));
  ASSERT_EQ(guide->toggle_state, 0);
  ASSERT_TRUE(tray.click(guide->id));
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto now = tray.entry("Mode guide");
        return now && now->toggle_state == 1;
      },
      30s));

  // One typed question, once the ask listener is there to hear it.
  ASSERT_TRUE(test::wait_until([&] { return subscribed_to("Ask"); }, 60s)) << program_err();
  // An answer sent before the page listens is not kept for it: wait until the page places its
  // window, which it does once its script runs.
  ASSERT_TRUE(test::wait_until([&] { return count_calls("Place(") > 0; }, 90s)) << program_err();
  extension.emit("Ask", "s", {g_variant_new_string("Comment j'envoie ce message ?")});
  ASSERT_TRUE(test::wait_until([&] { return history().size() == 1; }, 60s)) << program_err();
  EXPECT_EQ(history()[0],
            Json::array({"Comment j'envoie ce message ?", "Clique sur « Envoyer »."}));
  // The guide step comes at the earliest 8 s + 3 × 3 s after the answer: time enough to change
  // what the model will say.
  test::write_file(answer_file, claude_result("C'est envoyé ! [FIN] [POINT:640,400:Envoyé]"));
  // The page typed the answer and asked for the follow-up field.
  ASSERT_TRUE(test::wait_until([&] { return count_calls("FollowUp(") == 1; }, 60s));
  ASSERT_TRUE(test::wait_until([&] { return history().size() == 2; }, 120s)) << program_err();
  EXPECT_EQ(history()[1], Json::array({"(suite du guidage)", "C'est envoyé !"}));
  EXPECT_EQ(count_calls("Screenshot("), 4) << "the question's, a baseline, a change, settled";

  // The model was asked about the changed screen, with the guide prompt and the conversation.
  Json input = Json::parse(test::read_file(record / "input"));
  const Json& content = input.at("message").at("content");
  EXPECT_EQ(content.back().at("text"), GUIDE_PROMPT);
  EXPECT_EQ(content.front().at("source").at("data").get<std::string>().substr(0, 4), "YmJi");
  EXPECT_NE(content.dump().find("Comment j'envoie ce message ?"), std::string::npos);

  // Shown: the page typed it and asked for the follow-up field again.
  ASSERT_TRUE(test::wait_until([&] { return count_calls("FollowUp(") == 2; }, 60s))
      << testing::PrintToString(extension.calls());

  // Ended: the loop's own connection goes with it, and it took no screenshot before that. The
  // first screenshot is the question's, on the program's lasting connection.
  ASSERT_TRUE(watch.flush(bus.connection()));
  const auto loops = watch.senders("Screenshot", 1);
  ASSERT_EQ(loops.size(), 1u) << testing::PrintToString(loops);
  ASSERT_TRUE(bus.wait_for_name(loops[0], false, 60s)) << "the loop goes on\n" << program_err();
  EXPECT_EQ(count_calls("Screenshot("), 4);
  EXPECT_EQ(program_err().find("brumeau: guide"), std::string::npos) << program_err();
}

}  // namespace
}  // namespace brumeau
