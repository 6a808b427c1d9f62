// The road of one question as a user walks it on a plain X11 desktop: the real program with its
// page, the X11 stand-in for the extension, a GTK form window on the real accessibility bus, and
// the user's keyboard and mouse through xdotool. The model is the scripted `claude` stand-in or
// a loopback answer server.
// The answer server stand-in before Xlib, whose macros would break it.
#include "support/http_server.h"

#include "road_harness.h"
#include "support/tray_menu.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <cmath>

#include "brain/history.h"

namespace brumeau::test::road {
namespace {

double distance(double ax, double ay, double bx, double by) { return std::hypot(ax - bx, ay - by); }

class Road : public Desktop {
 protected:
  void SetUp() override {
    Desktop::SetUp();
    if (HasFatalFailure()) return;
    start_standin();
    if (HasFatalFailure()) return;
  }

  // The program first, so that the form window opened after it is the active one.
  void start_all(std::vector<std::string> extra_env = {}) {
    start_program(std::move(extra_env));
    if (HasFatalFailure()) return;
    start_form();
  }

  // The screen point of the form's middle, which the model names in its answer.
  std::pair<int, int> form_point() {
    auto form_window = screen.geometry("Formulaire d'essai");
    EXPECT_TRUE(form_window.has_value());
    return form_window ? std::pair{form_window->centre_x(), form_window->centre_y()}
                       : std::pair{0, 0};
  }

  bool bubble_becomes(const std::function<bool(const BubbleView&)>& check,
                      std::chrono::milliseconds limit = 60s) {
    return wait_until([&] { return check(bubble()); }, limit);
  }

  Tray tray{bus};
};

TEST_F(Road, TypedQuestionStreamsPointsFillsAndTheCloseEndsTheGuide) {
  ASSERT_NO_FATAL_FAILURE(start_all({"FAKE_CLAUDE_PIECES=4", "FAKE_CLAUDE_HOLD=" + hold.string()}));
  ASSERT_TRUE(tray.find()) << program_errors();
  std::optional<MenuEntry> guide;
  ASSERT_TRUE(wait_until([&] { return (guide = tray.entry("Mode guide")).has_value(); }, 60s));
  ASSERT_TRUE(tray.click(guide->id));
  ASSERT_TRUE(wait_until(
      [&] {
        auto now = tray.entry("Mode guide");
        return now && now->toggle_state == 1;
      },
      30s));

  auto [px, py] = form_point();
  claude.set_answers(
      {"Je mets ton nom dans le champ qui est juste ici, au milieu du "
       "formulaire. [REMPLIR:{{Nom}}:Marie Dupré] [POINT:" +
           std::to_string(px) + "," + std::to_string(py) + ":Nom]",
       ""});
  auto before = screen.geometry(OVERLAY);
  ASSERT_TRUE(before.has_value());
  const double start_distance = distance(before->x + GHOST_X, before->y + GHOST_Y, px, py);

  ASSERT_NO_FATAL_FAILURE(ask("remplis mon nom"));

  // Streamed: each piece shows in the bubble while the model still holds the rest.
  ASSERT_TRUE(wait_until([&] { return piece_sent(1); }, 90s)) << program_errors();
  ASSERT_TRUE(bubble_becomes([](const BubbleView& b) { return b.shown() && b.ink_pixels > 0; }))
      << "the first piece never showed";
  size_t ink = 0;
  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(wait_until([&] { return piece_sent(k); }, 60s));
    // Typing goes on at its own pace: wait until the ink stops growing before the next piece.
    ASSERT_TRUE(bubble_becomes([&](const BubbleView& b) { return b.ink_pixels > ink; }))
        << "piece " << k << " never showed";
    size_t last = 0;
    ASSERT_TRUE(wait_until(
        [&] {
          size_t now = bubble().ink_pixels;
          bool settled = now == last;
          last = now;
          return settled;
        },
        30s));
    EXPECT_EQ(claude.runs(), 1);
    ink = last;
    release_piece(k);
  }

  // The whole answer typed, the consent asked beside it, the ghost gone to the named point.
  ASSERT_TRUE(wait_until([&] { return watch.follow_ups(ALLOW) == 1 && follow_up_shown(); }, 60s))
      << program_errors();
  auto overlay = screen.geometry(OVERLAY);
  ASSERT_TRUE(overlay.has_value());
  const double end_distance = distance(overlay->x + GHOST_X, overlay->y + GHOST_Y, px, py);
  EXPECT_LT(end_distance, 150) << "from " << start_distance;
  EXPECT_LT(end_distance, start_distance / 2);

  // On the screen: the bubble, with its text, beside the ghost.
  if (const char* keep = std::getenv("ROAD_SNAPSHOT"))
    (void)std::system(("import -window root " + std::string(keep)).c_str());
  BubbleView shown = bubble();
  EXPECT_TRUE(shown.shown());
  EXPECT_GT(shown.ink_pixels, ink / 2);
  const int ghost_x = overlay->x + GHOST_X;
  const int ghost_y = overlay->y + GHOST_Y;
  const bool right = shown.bounds.x >= ghost_x + 20;
  const bool left = shown.bounds.x + shown.bounds.width <= ghost_x - 20;
  EXPECT_TRUE(right || left) << "bubble at x " << shown.bounds.x << " ghost at " << ghost_x;
  EXPECT_LT(std::abs(shown.bounds.centre_y() - ghost_y), 300);
  EXPECT_EQ(state()["entries"]["nom"], "Jean") << "filled before the consent";

  // The click on the confirm button fills the field, then the summary is typed.
  const size_t follow_ups_before = watch.follow_ups("");
  ASSERT_NO_FATAL_FAILURE(click_confirm());
  ASSERT_TRUE(wait_until([&] { return state()["entries"]["nom"] == "Marie Dupré"; }, 60s))
      << state().dump() << "\n"
      << program_errors();
  ASSERT_TRUE(wait_until(
      [&] { return watch.follow_ups("") > follow_ups_before && follow_up_shown(); }, 60s))
      << "no follow-up field after the summary";

  // Guide mode is on: a loop watches the screen after the summary.
  const size_t shots_at_summary = watch.count("Screenshot");
  ASSERT_TRUE(wait_until([&] { return watch.count("Screenshot") > shots_at_summary; }, 60s))
      << "no guide loop after the summary\n"
      << program_errors();
  ASSERT_TRUE(follow_up_shown());
  ASSERT_NO_FATAL_FAILURE(click_close());
  ASSERT_TRUE(wait_until([&] { return !follow_up_shown(); }, 30s));
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& m : watch.messages())
          if (m.member == "Feedback" && !m.args.empty() && m.args[0] == "string \"close\"")
            return true;
        return false;
      },
      30s));
  // The loop ends: its own connection goes with it, and one screenshot may have been on its way.
  // Once the connections of the loops seen since the summary are gone and the log has caught up,
  // no screenshot of theirs can come any more.
  const size_t shots_at_close = watch.count("Screenshot");
  for (const auto& loop : watch.senders("Screenshot", shots_at_summary))
    EXPECT_TRUE(bus.wait_for_name(loop, false, 60s)) << "the guide loop " << loop << " goes on";
  ASSERT_TRUE(watch.flush(bus.connection()));
  EXPECT_LE(watch.count("Screenshot"), shots_at_close + 1);

  EXPECT_TRUE(program_runs()) << program_errors();
}

// The element context the model is given for the listing `listed` (the script's JSON output).
std::string element_context(const std::string& listed) {
  std::string lines;
  bool field = false;
  const json parsed = json::parse(listed);
  for (const auto& e : parsed.at("elements")) {
    const std::string id = e.value("id", ""), kind = e.value("kind", ""),
                      label = e.value("label", ""), value = e.value("value", "");
    if (kind != "champ")
      lines += "[" + id + "] " + kind + " « " + label + " »\n";
    else if (!value.empty())
      lines += "[" + id + "] champ « " + label + " » = « " + value + " »\n";
    else
      lines += "[" + id + "] champ « " + label + " » (vide)\n";
    field = field || kind == "champ";
  }
  if (!field) return "";
  return "éléments de la fenêtre active (tu peux agir dessus si l'utilisateur te demande de "
         "remplir ou de modifier) :\n" +
         lines +
         "pour remplir un champ, ajoute [REMPLIR:id:texte] (une balise par champ) ; pour cliquer, "
         "[CLIQUER:id]. place ces balises à la fin, avant [POINT:...]. n'invente jamais de "
         "données personnelles : si une information manque, demande-la au lieu de remplir. ne "
         "remplis jamais de mot de passe ni de données bancaires.";
}

TEST_F(Road, AnswerServerAnswersAndTheTrayReopensTheConversationAfterARestart) {
  LoopbackServer server;
  server.handle([](const httplib::Request& request, httplib::Response& response) {
    if (request.path == "/ask")
      response.set_content(R"({"text":"Ton nom est dans le premier champ. [POINT:300,200:Nom]"})",
                           "application/json");
    else
      response.set_content(R"({"email":"marie@example.org","plan":"free"})", "application/json");
  });
  fs::create_directories(claude.home() / ".config/brumeau");
  write_file(claude.home() / ".config/brumeau/session", "jeton-de-test\n");
  const std::vector<std::string> server_env = {"BRUMEAU_BACKEND_URL=" + server.url()};
  ASSERT_NO_FATAL_FAILURE(start_all(server_env));
  auto listed = list();
  ASSERT_TRUE(listed.has_value()) << listed.error();

  const std::string question = "où est-ce que je dois écrire mon nom dans ce formulaire ?";
  ASSERT_NO_FATAL_FAILURE(ask(question));
  std::vector<RecordedRequest> asked;
  ASSERT_TRUE(wait_until(
      [&] {
        asked.clear();
        for (auto& r : server.requests())
          if (r.path == "/ask") asked.push_back(r);
        return !asked.empty();
      },
      90s))
      << program_errors();
  ASSERT_TRUE(wait_until([&] { return watch.follow_ups("") == 1 && follow_up_shown(); }, 60s))
      << program_errors();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "POST");
  EXPECT_EQ(asked[0].header("Authorization"), "Bearer jeton-de-test");
  EXPECT_EQ(claude.runs(), 0) << "a signed-in user is answered by the server";

  // The body, byte for byte: keys sorted, compact, the capture the stand-in wrote.
  const fs::path capture = runtime.path() / "brumeau-capture-0.jpg";
  int width = 0, height = 0;
  ASSERT_NE(gdk_pixbuf_get_file_info(capture.c_str(), &width, &height), nullptr);
  const std::string jpeg = read_file(capture);
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(jpeg.data()), jpeg.size());
  const std::string image = encoded;
  g_free(encoded);
  const std::string context = element_context(*listed);
  ASSERT_FALSE(context.empty()) << *listed;
  const std::string expected = R"({"height":)" + std::to_string(height) +
                               R"(,"history":[],"image":")" + image + R"(","question":)" +
                               json(question + "\n\n" + context).dump() + R"(,"width":)" +
                               std::to_string(width) + "}";
  EXPECT_EQ(asked[0].body, expected);
  EXPECT_EQ(width, 1920);
  EXPECT_EQ(height, 1080);

  BubbleView answered = bubble();
  EXPECT_TRUE(answered.shown());
  EXPECT_GT(answered.ink_pixels, 0u);

  // The next day: the program starts again and the tray offers the conversation.
  end_child(program);
  ASSERT_NO_FATAL_FAILURE(start_program(server_env));
  ASSERT_TRUE(tray.find()) << program_errors();
  const std::string title = "où est-ce que je dois écrire mon nom dan…";
  std::optional<MenuEntry> recent;
  ASSERT_TRUE(wait_until(
      [&] {
        recent = tray.entry("Conversations récentes");
        return recent && recent->children.size() == 1 && recent->children[0].label == title;
      },
      60s))
      << (recent ? testing::PrintToString(recent->children.size()) : "no submenu");
  EXPECT_FALSE(bubble().shown());
  ASSERT_TRUE(tray.click(recent->children[0].id));
  // Its last answer, shown again in the bubble.
  ASSERT_TRUE(wait_until(
      [&] {
        BubbleView b = bubble();
        return b.shown() && b.ink_pixels > answered.ink_pixels / 2;
      },
      60s))
      << program_errors();
  size_t asks = 0;
  for (auto& r : server.requests()) asks += r.path == "/ask";
  EXPECT_EQ(asks, 1u) << "reopening asks nothing";
  EXPECT_TRUE(program_runs()) << program_errors();
}

// Faults a user may run into on the road, one after the other in one run of the program: after
// each, the program still runs, the user was told something, and the next question is answered.
TEST_F(Road, BadInputAndFaultsOnTheRoadLeaveTheProgramAnswering) {
  ASSERT_NO_FATAL_FAILURE(start_all({"FAKE_CLAUDE_PIECES=2", "FAKE_CLAUDE_HOLD=" + hold.string()}));
  claude.set_answers({"Une réponse qui ne finira jamais.", "Voilà pour ta question.", "Bien reçu.",
                      "Une très longue question !", "Je remplis. [REMPLIR:{{Nom}}:Marie]",
                      "Je valide. [CLIQUER:{{Valider}}]", "Tout va bien."});
  int runs = 0;
  size_t shown = 0;  // FollowUp calls: the page asks for the field once an answer is typed
  auto answered = [&](const std::string& step) {
    ++runs;
    ASSERT_TRUE(wait_until([&] { return watch.count("FollowUp") > shown; }, 90s))
        << step << ": nothing shown\n"
        << program_errors();
    shown = watch.count("FollowUp");
    EXPECT_EQ(claude.runs(), runs) << step;
    // The page asks for the field once the text is typed; the frame that shows it may reach
    // the screen a little later on a busy machine.
    EXPECT_TRUE(wait_until([&] { return bubble().shown(); }, 30s)) << step;
    EXPECT_TRUE(program_runs()) << step << "\n" << program_errors();
  };

  // The model ends in the middle of its stream: the error goes to the bubble.
  ASSERT_NO_FATAL_FAILURE(ask("première question"));
  ASSERT_TRUE(wait_until([&] { return piece_sent(1); }, 90s)) << program_errors();
  auto settled_ink = [&] {
    size_t last = SIZE_MAX;
    EXPECT_TRUE(wait_until(
        [&] {
          BubbleView b = bubble();
          bool settled = b.shown() && b.ink_pixels > 0 && b.ink_pixels == last;
          last = b.ink_pixels;
          return settled;
        },
        60s));
    return last;
  };
  const size_t partial = settled_ink();
  const pid_t model = std::stoi(read_file(hold / "sent-1"));
  ASSERT_EQ(kill(model, SIGKILL), 0);
  release_piece(1);  // later runs stream on
  // The error (an error form: no follow-up field) replaces the partial text in the bubble.
  ASSERT_TRUE(wait_until([&] { return bubble().ink_pixels != partial; }, 60s));
  EXPECT_GT(settled_ink(), 0u);
  EXPECT_TRUE(program_runs()) << program_errors();
  runs = 1;

  // Return on an empty prompt sends nothing.
  const size_t asks = watch.count("Ask");
  ASSERT_NO_FATAL_FAILURE(ask(""));
  ASSERT_TRUE(wait_until([&] { return screen.find(PROMPT) == 0; }, 30s));
  ASSERT_NO_FATAL_FAILURE(ask("deuxième question"));
  ASSERT_NO_FATAL_FAILURE(answered("after an empty prompt"));
  EXPECT_EQ(watch.count("Ask"), asks + 1);

  // Bytes that are not UTF-8, typed as they come.
  // xdotool types what it can of them and stops at the first bad byte, as a paste might.
  ASSERT_NO_FATAL_FAILURE(open_prompt());
  {
    SpawnOptions typing;
    typing.argv = {"xdotool", "type", "--delay", "5", "--", "caf\xc3\xa9 \xff\xfe au lait \xc3"};
    typing.pipe_stderr = true;
    ASSERT_TRUE(run_process(typing).has_value());
  }
  xdotool({"key", "Return"});
  ASSERT_NO_FATAL_FAILURE(answered("invalid UTF-8"));

  // 10,000 characters in the prompt reach the model whole.
  std::string long_question;
  for (int i = 0; long_question.size() < 10'000; ++i) long_question += "abcdefghij"[i % 10];
  const size_t long_asks = watch.count("Ask");
  ASSERT_NO_FATAL_FAILURE(ask(long_question, 1));
  // The stand-in's entry takes its 10,000 keys one by one, each relaying out the whole text: on a
  // loaded machine that alone can take minutes, before the program has anything to answer.
  ASSERT_TRUE(wait_until([&] { return watch.count("Ask") > long_asks; }, 180s)) << "never asked";
  ASSERT_NO_FATAL_FAILURE(answered("10,000 characters"));
  EXPECT_EQ(claude.question(runs).substr(0, long_question.size() + 2), long_question + "\n\n");

  // The form window goes between the listing and the fill: the summary says what went wrong.
  ASSERT_NO_FATAL_FAILURE(ask("remplis mon nom"));
  ASSERT_NO_FATAL_FAILURE(answered("fill asked"));
  ASSERT_EQ(watch.follow_ups(ALLOW), 1u);
  form.reset();
  ASSERT_TRUE(wait_until([&] { return screen.find("Formulaire d'essai") == 0; }, 30s));
  ASSERT_NO_FATAL_FAILURE(click_confirm());
  ASSERT_TRUE(wait_until([&] { return watch.count("FollowUp") > shown; }, 90s)) << "no summary\n"
                                                                                << program_errors();
  shown = watch.count("FollowUp");
  EXPECT_EQ(state()["entries"]["nom"], "Jean");
  EXPECT_TRUE(program_runs()) << program_errors();

  // The extension goes while a question waits for consent; it comes back. (The fill consent
  // lasts for the conversation; a click asks each time.) The row went with the extension, so its
  // wait ends without a word, and the new extension is asked nothing about it.
  ASSERT_NO_FATAL_FAILURE(start_form());
  ASSERT_NO_FATAL_FAILURE(ask("valide"));
  ASSERT_TRUE(wait_until([&] { return watch.follow_ups("Oui, vas-y") == 1; }, 90s))
      << program_errors();
  ++runs;
  shown = watch.count("FollowUp");
  end_child(standin);
  ASSERT_TRUE(bus.wait_for_name("org.corvane.Brumeau", false, 30s));
  ASSERT_NO_FATAL_FAILURE(start_standin());
  ASSERT_TRUE(wait_for_match_rule(bus, "member='Ask'", 60s));
  ASSERT_NO_FATAL_FAILURE(ask("ça marche encore ?"));
  ASSERT_NO_FATAL_FAILURE(answered("after the extension came back"));
  EXPECT_EQ(watch.follow_ups("Oui, vas-y"), 1u) << "the click was asked again";
  EXPECT_EQ(state()["clicks"], json::array());

  auto saved = brain::parse_conversations(read_file(claude.history_file()));
  ASSERT_TRUE(saved.has_value());
  ASSERT_FALSE(saved->empty());
  EXPECT_EQ(saved->back().exchanges.back(),
            (brain::Exchange{"ça marche encore ?", "Tout va bien."}));
}

}  // namespace
}  // namespace brumeau::test::road
