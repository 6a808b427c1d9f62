// The `answer` event's payloads on the wire, and the recent-submenu refresh that follows an answer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "answer.h"
#include "brain/history.h"
#include "support/fake_shell.h"
#include "support/temp.h"
#include "tray/tray.h"

namespace brumeau {
namespace {

// Builds a Capture at a fixed image path whose monitor rectangle is {x, y, w, h} and whose image
// size is width by height; in the payloads the rectangle becomes "monitor" and the two sizes
// become "width" and "height".
Capture capture(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::int32_t width,
                std::int32_t height) {
  return Capture{"/tmp/shot.png", {x, y, w, h}, width, height};
}

// Each row pins the exact wire text: keys in alphabetical order, no spaces. Without a screenshot,
// width and height are 1 and monitor is null. Point coordinates are doubles, so the integer 80
// goes out as 80.0.
TEST(AnswerPayload, FormsAreCompactWithSortedKeys) {
  // JSON cannot hold NaN or infinity; the expected text has null in place of a non-finite
  // coordinate, while the other two point entries are kept.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const brain::ParsedAnswer pointed{"Clique ici", brain::PointTag{120.5, 80, "Fichier"}};
  const brain::ParsedAnswer plain{"Bonjour", std::nullopt};
  // A 1920x1080 monitor at the origin whose image is 1280x720: the payload carries the image size,
  // 1280 and 720, next to the unscaled monitor rectangle.
  const Capture shot = capture(0, 0, 1920, 1080, 1280, 720);
  // A monitor left of and above the origin; its negative corner, -1920 and -200, reaches the wire
  // unchanged.
  const Capture left = capture(-1920, -200, 1920, 1080, 1920, 1080);
  // A pointer to an empty label gives "confirm":"", unlike a null pointer, which gives
  // "confirm":null.
  const std::string empty;
  const std::string allow = "✅ Autoriser à remplir";

  struct Case {
    const char* name;
    webshell::Json payload;
    std::string wire;
  };
  const std::vector<Case> table{
      {"no screenshot", answer_payload(plain, nullptr, nullptr),
       R"({"confirm":null,"height":1,"monitor":null,"point":null,"text":"Bonjour","width":1})"},
      {"screenshot and point", answer_payload(pointed, &shot, nullptr),
       R"({"confirm":null,"height":720,"monitor":[0,0,1920,1080],"point":[120.5,80.0,"Fichier"],)"
       R"("text":"Clique ici","width":1280})"},
      {"NaN x", answer_payload({"t", brain::PointTag{nan, 3, "a"}}, &shot, nullptr),
       R"({"confirm":null,"height":720,"monitor":[0,0,1920,1080],"point":[null,3.0,"a"],)"
       R"("text":"t","width":1280})"},
      {"infinite y", answer_payload({"t", brain::PointTag{1, -inf, ""}}, nullptr, nullptr),
       R"({"confirm":null,"height":1,"monitor":null,"point":[1.0,null,""],"text":"t","width":1})"},
      {"empty confirm", answer_payload(plain, nullptr, &empty),
       R"({"confirm":"","height":1,"monitor":null,"point":null,"text":"Bonjour","width":1})"},
      {"confirm label", answer_payload(plain, nullptr, &allow),
       R"({"confirm":"✅ Autoriser à remplir","height":1,"monitor":null,"point":null,)"
       R"("text":"Bonjour","width":1})"},
      {"empty text", answer_payload({"", std::nullopt}, nullptr, nullptr),
       R"({"confirm":null,"height":1,"monitor":null,"point":null,"text":"","width":1})"},
      {"negative monitor", answer_payload(plain, &left, nullptr),
       R"({"confirm":null,"height":1080,"monitor":[-1920,-200,1920,1080],"point":null,)"
       R"("text":"Bonjour","width":1920})"},
      {"escapes", answer_payload({"a\"b\\c\n\t\x01", std::nullopt}, nullptr, nullptr),
       R"({"confirm":null,"height":1,"monitor":null,"point":null,"text":"a\"b\\c\n\t\u0001","width":1})"},
      {"reopen", reopen_payload("En haut à droite."),
       R"({"height":1,"point":null,"text":"En haut à droite.","width":1})"},
      {"error", error_payload("Capture d'écran impossible"),
       R"({"error":"Capture d'écran impossible"})"},
  };
  // Each payload is checked twice: as text, and as the single "answer" event a fresh FakeShell
  // records when it is emitted.
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer_payload_text(c.payload), c.wire);
    // What the page receives is the same text.
    test::FakeShell shell;
    ASSERT_TRUE(emit_answer(shell, c.payload).has_value());
    ASSERT_EQ(shell.events().size(), 1u);
    EXPECT_EQ(shell.events()[0].name, "answer");
    EXPECT_EQ(shell.events()[0].payload, c.wire);
  }
}

// With fail_emit set on the FakeShell, emit_answer comes back without a value.
TEST(AnswerPayload, EmitReportsTheShellsError) {
  test::FakeShell shell;
  shell.fail_emit = true;
  EXPECT_FALSE(emit_answer(shell, error_payload("x")).has_value());
}

// show_answer refreshes the recent submenu after each answer; emit_answer alone does not.
class ShowAnswerTest : public ::testing::Test {
 protected:
  // Tray state and the conversation clock are reset first so nothing leaks in from earlier tests;
  // the refresh at the end makes the submenu start with only its placeholder.
  void SetUp() override {
    reset_tray_state();
    // The clock reads the fixture's now at each call, so a test that advances now changes the time
    // of every later exchange, and with it the conv: id.
    brain::CONVERSATIONS.reset([this] { return now; });
    recent = shell.create_submenu("recent", "Conversations récentes").value();
    register_recent_submenu(shell, RecentSubmenu{recent});
    refresh_recent_menu(shell);
  }
  // Resetting CONVERSATIONS drops the clock that captures this fixture before the fixture is
  // destroyed.
  void TearDown() override {
    reset_tray_state();
    brain::CONVERSATIONS.reset();
  }
  // Relies on the submenu made by FakeShell::create_submenu being a test::FakeMenuItem; the cast
  // reads its children in menu order.
  std::vector<std::string> submenu_ids() {
    std::vector<std::string> ids;
    for (const auto& child : static_cast<test::FakeMenuItem&>(*recent).children)
      ids.push_back(child->id());
    return ids;
  }

  test::TempDir home;
  // Declared after home, so HOME is pointed at the temporary folder only after that folder exists,
  // and is restored before the folder goes away.
  test::ScopedEnv home_env{"HOME", home.path().string()};
  // The first exchange recorded at this time is listed as conv:1000000.
  std::uint64_t now = 1'000'000;
  test::FakeShell shell;
  webshell::MenuItemPtr recent;
};

TEST_F(ShowAnswerTest, EveryShownAnswerRefreshesTheSubmenuAlsoWhenTheSendFails) {
  ASSERT_EQ(submenu_ids(), std::vector<std::string>{"conv:none"});

  brain::record_exchange("Question", "Réponse");
  // Without a capture or a label, show_answer sends the same text as answer_payload with two null
  // pointers.
  show_answer(shell, {"Réponse", std::nullopt}, std::nullopt, std::nullopt);
  EXPECT_EQ(submenu_ids(), std::vector<std::string>{"conv:1000000"});
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(
      shell.events()[0].payload,
      R"({"confirm":null,"height":1,"monitor":null,"point":null,"text":"Réponse","width":1})");

  // Moving the clock 400000 on gives the second conversation the id conv:1400000, and it is listed
  // ahead of the older one.
  now += 400'000;
  brain::record_exchange("Autre", "Oui");
  // The emit fails here, yet the submenu below still shows both conversations.
  shell.fail_emit = true;
  show_answer(shell, {"Oui", std::nullopt}, capture(0, 0, 10, 10, 10, 10), std::string("OK"));
  EXPECT_EQ(submenu_ids(), (std::vector<std::string>{"conv:1400000", "conv:1000000"}));
}

// An exchange is recorded, but emit_answer alone leaves the submenu with the placeholder put there
// in SetUp.
TEST_F(ShowAnswerTest, EmitAloneLeavesTheSubmenuAsItWas) {
  brain::record_exchange("Question", "Réponse");
  ASSERT_TRUE(emit_answer(shell, reopen_payload("Réponse")).has_value());
  (void)emit_answer(shell, error_payload("Erreur"));
  EXPECT_EQ(submenu_ids(), std::vector<std::string>{"conv:none"});
}

}  // namespace
}  // namespace brumeau
