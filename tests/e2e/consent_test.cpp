// A consent belongs to the row the user sees. The real program with its page, the X11 stand-in for
// the extension, a GTK form window on the real accessibility bus, and the user's keyboard and mouse
// through xdotool: a question whose answer asks to fill the form is followed by another before its
// confirm button is pressed. The first row must leave the screen as soon as the second question is
// heard, no confirm may fill the first answer's text, and the second question's own row, clicked,
// fills its own text.
#include "road_harness.h"

#include "brain/history.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

namespace brumeau::test::road {
namespace {

const std::string FIRST_QUESTION = "mets Marie dans le nom";
const std::string SECOND_QUESTION = "non, mets plutot Paul";
// The form's name field starts as "Jean": the first answer's text must differ from it, or a fill
// it was never allowed would leave no trace.
const std::string FIRST_TEXT = "Marie";
const std::string SECOND_TEXT = "Paul";
const std::string UNTOUCHED_TEXT = "Jean";

// Every text the form's name field held while the test ran, read from the file the form rewrites
// after each change. A fill that a later one overwrote within a moment would escape a look taken
// only at the checkpoints.
class NameFieldHistory {
 public:
  explicit NameFieldHistory(fs::path state_path)
      : sampler_([this, path = std::move(state_path)](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const json state = form_state(path);
            if (state.contains("entries") && state["entries"].is_object()) {
              std::lock_guard lock(mutex_);
              seen_.insert(state["entries"].value("nom", ""));
            }
            std::this_thread::sleep_for(2ms);
          }
        }) {}

  bool held(const std::string& text) const {
    std::lock_guard lock(mutex_);
    return seen_.contains(text);
  }
  std::string listed() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& text : seen_) out += "« " + text + " » ";
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> seen_;
  std::jthread sampler_;  // last: stopped and joined before the set it writes goes
};

class ConsentOnScreen : public Desktop {
 protected:
  void SetUp() override {
    Desktop::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(start_standin());
    // Each run of the model answers only once the gate file exists: the test decides when the
    // second answer comes, and looks at the screen in between.
    ASSERT_NO_FATAL_FAILURE(start_program({"FAKE_CLAUDE_GATE=" + claude.gate().string()}));
    // After the program, so that the form is the active window.
    ASSERT_NO_FATAL_FAILURE(start_form());
    names.emplace(state_path);
  }
  void TearDown() override {
    names.reset();
    Desktop::TearDown();
  }

  std::string name_field() {
    const json s = state();
    return s.contains("entries") ? s["entries"].value("nom", "") : "";
  }

  // What the program told the extension's field, in order, from the first question heard on: each
  // question as "Ask <text>", each hide as "HideFollowUp", each row as "FollowUp <label>". A hide
  // right after another changes nothing on the screen and is told once; the test's own calls are
  // left out.
  std::vector<std::string> field_story() {
    const std::string own = g_dbus_connection_get_unique_name(bus.connection());
    auto text = [](const std::string& printed) {
      const json parsed = printed.starts_with("string ")
                              ? json::parse(printed.substr(7), nullptr, false)
                              : json(json::value_t::discarded);
      return parsed.is_string() ? parsed.get<std::string>() : printed;
    };
    std::vector<std::string> story;
    for (const auto& m : watch.messages()) {
      std::string told;
      if (m.kind == "signal" && m.member == "Ask" && m.args.size() == 1)
        told = "Ask " + text(m.args[0]);
      else if (m.kind == "method call" && m.sender != own && m.member == "HideFollowUp")
        told = "HideFollowUp";
      else if (m.kind == "method call" && m.sender != own && m.member == "FollowUp" &&
               m.args.size() == 3)
        told = "FollowUp " + text(m.args[2]);
      if (told.empty() || (story.empty() && !told.starts_with("Ask "))) continue;
      if (told == "HideFollowUp" && story.back() == told) continue;
      story.push_back(told);
    }
    return story;
  }

  size_t told(const std::string& what) {
    const auto story = field_story();
    return static_cast<size_t>(std::count(story.begin(), story.end(), what));
  }

  size_t confirms_sent() {
    size_t n = 0;
    for (const auto& m : watch.messages())
      n += m.kind == "signal" && m.member == "Feedback" &&
           m.args == std::vector<std::string>{"string \"confirm\""};
    return n;
  }

  // A confirm that answers no row of the program's, as a click that a hide had not reached yet
  // would send: the test asks the stand-in for a row of its own at `at` and clicks its confirm.
  void confirm_on_a_row_of_the_tests(const Rect& at) {
    const size_t confirms = confirms_sent();
    {
      auto shown = call_method(bus.connection(), "org.corvane.Brumeau", "/org/corvane/Brumeau",
                               "org.corvane.Brumeau", "FollowUp",
                               g_variant_new("(iis)", at.x, at.y, ALLOW), 30s);
      ASSERT_NE(shown.reply, nullptr) << shown.error;
    }
    ASSERT_TRUE(wait_until([&] { return follow_up_shown(); }, 30s));
    ASSERT_NO_FATAL_FAILURE(click_confirm());
    ASSERT_TRUE(wait_until([&] { return confirms_sent() > confirms; }, 30s))
        << "the stand-in sent no confirm";
  }

  bool history_holds(size_t exchanges) {
    auto saved = brain::parse_conversations(read_file(claude.history_file()));
    return saved && !saved->empty() && saved->back().exchanges.size() == exchanges;
  }

  void open_gate() { write_file(claude.gate(), ""); }
  void close_gate() { fs::remove(claude.gate()); }

  std::optional<NameFieldHistory> names;
};

// The second answer is long: typed into the bubble, it keeps the second consent waiting without
// its row for many seconds.
std::string long_second_answer() {
  std::string text = "D'accord, je mets Paul à la place.";
  while (text.size() < 1000)
    text += " Je remplace le nom qui est dans le champ par celui que tu me donnes.";
  return text + " [REMPLIR:{{Nom}}:" + SECOND_TEXT + "]";
}

TEST_F(ConsentOnScreen, ANewQuestionTakesTheEarlierRowAwayAndOnlyItsOwnRowFills) {
  claude.set_answers({"Je mets Marie dans le champ Nom. [REMPLIR:{{Nom}}:" + FIRST_TEXT + "]",
                      long_second_answer()});
  const std::string allow_row = "FollowUp " + std::string(ALLOW);

  // The first answer comes at once and asks for its consent.
  open_gate();
  ASSERT_NO_FATAL_FAILURE(ask(FIRST_QUESTION));
  ASSERT_TRUE(wait_until([&] { return told(allow_row) == 1 && follow_up_shown(); }, 90s))
      << program_errors();
  const auto first_row = follow_up();
  ASSERT_TRUE(first_row.has_value());
  // The row was only shown: its answer has been given, so the gate has been passed already.
  close_gate();
  ASSERT_EQ(name_field(), UNTOUCHED_TEXT) << "filled before any consent";

  // The second question, typed in the prompt while the first row waits. Its answer is held.
  ASSERT_NO_FATAL_FAILURE(ask(SECOND_QUESTION));
  ASSERT_TRUE(wait_until([&] { return !follow_up_shown(); }, 30s))
      << "the first answer's row stayed under the second question\n"
      << program_errors();
  // The stand-in leaves its field up when the prompt opens: the program took it away, for the
  // question it heard, and nothing came in its place.
  ASSERT_TRUE(watch.flush(bus.connection()));
  const std::vector<std::string> told_by_then = {
      "Ask " + FIRST_QUESTION, "HideFollowUp", allow_row, "Ask " + SECOND_QUESTION, "HideFollowUp",
  };
  EXPECT_EQ(field_story(), told_by_then);
  // The second question waits for no consent of the first: it reaches the model, which is shown the
  // field as it was. The stray clicks below come after its listing, which wants the form active.
  // The scripted model writes its record of the image after that of the question, which is whole
  // once the image is there.
  ASSERT_TRUE(wait_until([&] { return fs::exists(claude.record() / "image-2"); }, 90s))
      << "the second question never reached the model\n"
      << program_errors();
  EXPECT_NE(claude.question(2).find("champ « Nom » = « " + UNTOUCHED_TEXT + " »"),
            std::string::npos)
      << claude.question(2);

  // The user clicks where the first confirm button was: whatever lies beneath now gets the click.
  ASSERT_TRUE(wait_until([&] { return screen.find(PROMPT) == 0; }, 30s));
  click_at(first_row->x + first_row->width / 4, first_row->y + first_row->height * 3 / 4);
  // The first answer's consent has gone, and the second's answer is held.
  ASSERT_NO_FATAL_FAILURE(confirm_on_a_row_of_the_tests(*first_row));
  EXPECT_EQ(name_field(), UNTOUCHED_TEXT) << "a confirm with no row of its own filled the field";
  EXPECT_EQ(state()["active"], true) << "the stray clicks left the form inactive";

  // The second answer comes. Its consent waits from the moment it is recorded, its row only once
  // the long text is typed: a confirm in between answers nothing.
  open_gate();
  ASSERT_TRUE(wait_until([&] { return history_holds(2); }, 90s)) << "the second answer never came\n"
                                                                 << program_errors();
  ASSERT_NO_FATAL_FAILURE(confirm_on_a_row_of_the_tests(*first_row));
  ASSERT_TRUE(watch.flush(bus.connection()));
  ASSERT_EQ(field_story(), told_by_then)
      << "a row came while the second answer's consent waited for its own (were it that row, the "
         "typing left the stray confirm too short a window)";

  // The second answer's own row.
  const bool asked = wait_until(
      [&] { return (told(allow_row) == 2 && follow_up_shown()) || name_field() != UNTOUCHED_TEXT; },
      90s);
  ASSERT_EQ(name_field(), UNTOUCHED_TEXT) << "filled before its own row was confirmed";
  ASSERT_TRUE(asked) << "the second answer never asked for its consent\n" << program_errors();
  // The first question, its row gone, showed nothing more: no refusal, no summary over the second.
  ASSERT_TRUE(watch.flush(bus.connection()));
  std::vector<std::string> story = told_by_then;
  story.push_back(allow_row);
  EXPECT_EQ(field_story(), story);

  ASSERT_NO_FATAL_FAILURE(click_confirm());
  ASSERT_TRUE(wait_until([&] { return name_field() == SECOND_TEXT; }, 60s))
      << state().dump() << "\n"
      << program_errors();
  // The summary's row: the second question has run to its end.
  ASSERT_TRUE(wait_until([&] { return told("FollowUp ") == 1; }, 60s))
      << "no summary after the fill\n"
      << program_errors();
  EXPECT_EQ(name_field(), SECOND_TEXT);
  EXPECT_FALSE(names->held(FIRST_TEXT)) << "the name field held " << names->listed();
  EXPECT_EQ(claude.runs(), 2);
  EXPECT_TRUE(program_runs()) << program_errors();
}

}  // namespace
}  // namespace brumeau::test::road
