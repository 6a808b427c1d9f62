// Where a fill lands. The real program with its page, the X11 stand-in for the extension, a GTK
// form on the real accessibility bus, and the user's mouse through xdotool: the user asks about
// the form, then makes another window of a different layout active before clicking the confirm
// button. The fill goes into the form asked about, and the other window never changes.
#include "road_harness.h"

namespace brumeau::test::road {
namespace {

class Landing : public Desktop {
 protected:
  void SetUp() override {
    Desktop::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(start_standin());
    ASSERT_NO_FATAL_FAILURE(start_program());
    // After the program, so that the form is the active window.
    ASSERT_NO_FATAL_FAILURE(start_form());
  }
  void TearDown() override {
    other.reset();
    Desktop::TearDown();
  }
  // The follow-up field with its confirm row under the question row.
  bool confirm_row_shown() {
    auto popup = follow_up();
    return popup && popup->height > 60;
  }

  fs::path other_state = runtime.path() / "other.json";
  std::optional<FormWindow> other;
};

TEST_F(Landing, AFillGoesToTheWindowAskedAboutWhicheverIsActiveAtTheYes) {
  claude.set_answers({"Je mets Marie dans le champ Nom. [REMPLIR:{{Nom}}:Marie]"});
  ASSERT_NO_FATAL_FAILURE(ask("mets Marie dans le nom"));
  ASSERT_TRUE(wait_until([&] { return confirm_row_shown(); }, 90s)) << program_errors();
  ASSERT_EQ(state()["entries"]["nom"], "Jean") << "filled before any consent";

  // Another window, whose second child is a field too, takes the user before the yes.
  other.emplace(other_state, "club", "Autre fenêtre");
  const json untouched = form_state(other_state)["entries"];
  ASSERT_EQ(untouched["nom"], "Jean Dupont");

  ASSERT_NO_FATAL_FAILURE(click_confirm());
  ASSERT_TRUE(wait_until([&] { return state()["entries"]["nom"] == "Marie"; }, 60s))
      << state().dump() << "\n"
      << form_state(other_state).dump() << "\n"
      << program_errors();
  // The summary's row comes once the actions are done; by then nothing else was touched.
  ASSERT_TRUE(wait_until([&] { return follow_up_shown() && !confirm_row_shown(); }, 60s))
      << program_errors();
  EXPECT_EQ(form_state(other_state)["entries"], untouched);
  EXPECT_EQ(form_state(other_state)["clicks"], json::array());
  EXPECT_TRUE(program_runs()) << program_errors();
}

}  // namespace
}  // namespace brumeau::test::road
