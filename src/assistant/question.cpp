#include "assistant/question.h"

#include <exception>
#include <optional>

#include "answer.h"
#include "assistant/consent.h"
#include "assistant/guide.h"
#include "assistant/voice.h"
#include "brain/history.h"
#include "brain/point.h"
#include "util/threads.h"
#include "util/whitespace.h"

namespace brumeau {
namespace {

constexpr std::string_view FILL_TAG = "REMPLIR:";
constexpr std::string_view CLICK_TAG = "CLIQUER:";

constexpr std::string_view CONTEXT_HEADER =
    "éléments de la fenêtre active (tu peux agir dessus si l'utilisateur te demande de remplir "
    "ou de modifier) :\n";
constexpr std::string_view CONTEXT_INSTRUCTIONS =
    "pour remplir un champ, ajoute [REMPLIR:id:texte] (une balise par champ) ; pour cliquer, "
    "[CLIQUER:id]. place ces balises à la fin, avant [POINT:...]. n'invente jamais de données "
    "personnelles : si une information manque, demande-la au lieu de remplir. ne remplis jamais "
    "de mot de passe ni de données bancaires.";

constexpr std::string_view REFUSED_TEXT = "D'accord, je ne touche à rien.";

// The element listing runs beside the screenshot; a listing that fails in any way is no listing.
WindowListing list_safely(const QuestionSteps& steps) {
  try {
    return steps.list_elements();
  } catch (...) {
    return {};
  }
}

// The window's texts are the window's to choose: a line break in a label would start a line of
// its own in the list, which could pass for another element ("[0] push button « Envoyer »").
// Every control character (C0, DEL, C1) and the Unicode line and paragraph separators become
// one space each. The text is valid UTF-8, so the multi-byte forms cannot be met part-way.
std::string on_one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = [&](std::size_t k) {
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    if (c < 0x20 || c == 0x7f) {
      out += ' ';
    } else if (c == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) {  // U+0080 to U+009F
      out += ' ';
      i += 1;
    } else if (c == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9)) {
      out += ' ';  // U+2028, U+2029
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The current conversation and the turn in which it became current.
struct CurrentConversation {
  std::uint64_t id;
  std::uint64_t turn;
};

std::optional<CurrentConversation> current_conversation_now() {
  std::optional<CurrentConversation> current;
  brain::current_conversation_turn(
      [&](const brain::Conversation* conversation, std::uint64_t turn) {
        if (conversation != nullptr) current = CurrentConversation{conversation->id, turn};
      });
  return current;
}

// A grant holds while its conversation has stayed the current one since it was given: a new
// conversation ends it, and so does reopening another, also when the granted one comes back.
bool fill_consent_needed(const std::vector<AgentAction>& actions,
                         std::optional<CurrentConversation> conversation) {
  bool any_fill = false;
  for (const auto& action : actions) any_fill = any_fill || std::holds_alternative<Fill>(action);
  if (!any_fill) return false;
  std::lock_guard lock(CONSENT_GRANT.mutex);
  return !(conversation && CONSENT_GRANT.conversation == conversation->id &&
           CONSENT_GRANT.turn == conversation->turn);
}

// The script's own words for an id that leads nowhere.
std::string unknown_element_note(std::string_view id) {
  return "élément " + std::string(id) + " introuvable";
}

// The first element listed under `id`, byte for byte; null when the listing gave no such id.
const Element* listed_element(const std::vector<Element>& elements, std::string_view id) {
  for (const auto& element : elements)
    if (element.id == id) return &element;
  return nullptr;
}

}  // namespace

ExtractedActions extract_actions(std::string_view answer) {
  ExtractedActions out;
  std::string_view rest = answer;
  while (true) {
    std::size_t open = rest.find('[');
    if (open == std::string_view::npos) {
      out.text.append(rest);
      break;
    }
    out.text.append(rest.substr(0, open));
    std::size_t close = rest.find(']', open + 1);
    if (close == std::string_view::npos) {
      out.text.append(rest.substr(open));
      break;
    }
    std::string_view inner = rest.substr(open + 1, close - open - 1);
    if (inner.starts_with(FILL_TAG)) {
      std::string_view body = inner.substr(FILL_TAG.size());
      std::size_t colon = body.find(':');
      if (colon != std::string_view::npos) {
        out.actions.push_back(Fill{std::string(trim_white_space(body.substr(0, colon))),
                                   std::string(body.substr(colon + 1))});
      }
    } else if (inner.starts_with(CLICK_TAG)) {
      out.actions.push_back(Click{std::string(trim_white_space(inner.substr(CLICK_TAG.size())))});
    } else {
      out.text.append(rest.substr(open, close - open + 1));
    }
    rest = rest.substr(close + 1);
  }
  return out;
}

std::string element_context(const std::vector<Element>& elements) {
  bool has_field = false;
  for (const auto& element : elements) has_field = has_field || element.kind == "champ";
  if (!has_field) return {};
  std::string context(CONTEXT_HEADER);
  for (const auto& e : elements) {
    const std::string label = on_one_line(e.label);
    if (e.kind != "champ") {
      context += "[" + e.id + "] " + e.kind + " « " + label + " »\n";
    } else if (!e.value.empty()) {
      context += "[" + e.id + "] champ « " + label + " » = « " + on_one_line(e.value) + " »\n";
    } else {
      context += "[" + e.id + "] champ « " + label + " » (vide)\n";
    }
  }
  context += CONTEXT_INSTRUCTIONS;
  return context;
}

std::string question_prompt(std::string_view question, std::string_view context) {
  std::string prompt(question);
  if (!context.empty()) {
    prompt += "\n\n";
    prompt += context;
  }
  return prompt;
}

std::string click_name(const std::vector<Element>& elements, std::string_view id) {
  const Element* listed = listed_element(elements, id);
  return listed != nullptr ? listed->label : "ce bouton";
}

std::string action_summary(const ActionReport& report) {
  std::vector<std::string> parts;
  if (report.filled > 0) {
    parts.push_back("j'ai rempli " + std::to_string(report.filled) + " champ" +
                    (report.filled != 1 ? "s" : ""));
  }
  if (!report.clicked.empty()) {
    std::string clicked = "cliqué sur « ";
    for (std::size_t i = 0; i < report.clicked.size(); ++i) {
      if (i > 0) clicked += " », « ";
      clicked += report.clicked[i];
    }
    parts.push_back(clicked + " »");
  }
  for (const auto& note : report.notes) parts.push_back(note);
  std::string summary = "C'est fait : ";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) summary += ", ";
    summary += parts[i];
  }
  return summary + ".";
}

PartialStream::PartialStream(webshell::Shell& shell)
    : shell_(shell), copy_(std::make_shared<Text>()) {}

void PartialStream::grow(std::string_view text) {
  // A text that starts over gets a copy of its own, so the events already sent keep theirs.
  if (text.size() < copied_) {
    copy_ = std::make_shared<Text>();
    copied_ = 0;
  }
  {
    std::lock_guard lock(copy_->mutex);
    copy_->text.append(text.substr(copied_));
  }
  copied_ = text.size();
  // The page shows only the newest text: one it has not yet taken gives way to the next, and the
  // text is copied out for the page only when it is handed one. It is the text as it stood when
  // this event was sent, never more, so that it stays in its place among the other events.
  (void)shell_.emit_newest("partial", [copy = copy_, length = copied_] {
    std::lock_guard lock(copy->mutex);
    return webshell::Json(copy->text.substr(0, length));
  });
}

void emit_partial(void* data, std::string_view text) {
  static_cast<PartialStream*>(data)->grow(text);
}

QuestionSteps default_question_steps(const ShellProxy& proxy, std::uint64_t number,
                                     std::chrono::milliseconds screenshot_timeout) {
  QuestionSteps steps;
  steps.list_elements = [] { return list_window(); };
  steps.take_screenshot = [&proxy, screenshot_timeout] {
    return take_screenshot(proxy, screenshot_timeout);
  };
  steps.ask_model = [](std::string_view prompt, const Capture& capture,
                       brain::ProgressCallback progress) {
    return brain::ask_model(prompt, capture.path, capture.width, capture.height, progress);
  };
  steps.run_script = [](std::span<const std::string_view> args) {
    return run_accessibility_script(args);
  };
  steps.ask_consent = [number](const ConsentPrompt& prompt) { return ask_consent(number, prompt); };
  steps.speak = [](std::string text) {
    // An answer whose speech cannot start is still shown: the speech is skipped.
    (void)start_detached("speech", [text = std::move(text)]() mutable { speak(std::move(text)); });
  };
  steps.start_guide_followup = [](webshell::Shell& shell) { start_guide_followup(shell); };
  return steps;
}

void handle_question(webshell::Shell& shell, const ShellProxy& proxy, std::string_view question,
                     bool voice, std::uint64_t number,
                     std::chrono::milliseconds screenshot_timeout) {
  handle_question_with(shell, default_question_steps(proxy, number, screenshot_timeout), question,
                       voice);
}

void handle_question_with(webshell::Shell& shell, const QuestionSteps& steps,
                          std::string_view question, bool voice) {
  // A running guide loop sees its generation go and ends.
  GUIDE_GEN.fetch_add(1);
  (void)shell.emit("thinking", nullptr);

  // The listing (up to the script's time limit) and the screenshot overlap.
  WindowListing listing;
  dbus::Result<Capture> capture = std::unexpected(std::string());
  {
    auto lister = start_thread("element listing", [&] { listing = list_safely(steps); });
    capture = steps.take_screenshot();
    // Without a thread of its own the listing runs after the screenshot.
    if (lister)
      lister->join();
    else
      listing = list_safely(steps);
  }
  const std::vector<Element>& elements = listing.elements;

  // The context is made from the listing before the screenshot's outcome is looked at.
  const std::string context = element_context(elements);

  if (!capture) {
    (void)emit_answer(shell, error_payload("capture impossible : " + capture.error()));
    return;
  }

  const std::string prompt = question_prompt(question, context);
  PartialStream partial(shell);
  auto answer = steps.ask_model(prompt, *capture, brain::ProgressCallback{&emit_partial, &partial});
  if (!answer) {
    (void)emit_answer(shell, error_payload(answer.error()));
    return;
  }

  ExtractedActions extracted = extract_actions(*answer);
  brain::ParsedAnswer parsed = brain::parse_point(collapse_white_space(extracted.text));

  // Two separate holds of the store: another question's exchange may land between them.
  brain::record_exchange(question, parsed.text);
  const std::optional<CurrentConversation> conversation = current_conversation_now();

  const bool ask_fill = fill_consent_needed(extracted.actions, conversation);
  // Only this first presentation is ever spoken, while the consent is awaited.
  const ConsentPrompt first{
      [&](std::optional<std::uint64_t> consent) {
        const std::string label(FILL_CONFIRM_LABEL);
        (void)emit_answer(shell,
                          answer_payload(parsed, &*capture, consent ? &label : nullptr, consent));
        if (voice) steps.speak(parsed.text);
      },
      [&] { run_answer_shown_hook(shell); }};
  Consent fill = Consent::granted;
  if (ask_fill) {
    fill = steps.ask_consent(first);
  } else {
    first.show(std::nullopt);
    first.after();
  }

  if (extracted.actions.empty()) {
    steps.start_guide_followup(shell);
    return;
  }

  if (ask_fill) {
    // Its row went, or never came: this question touches nothing and leaves the screen alone.
    if (fill == Consent::superseded) return;
    if (fill == Consent::refused) {
      show_text(shell, std::string(REFUSED_TEXT));
      return;
    }
    std::lock_guard lock(CONSENT_GRANT.mutex);
    CONSENT_GRANT.conversation.reset();
    if (conversation) {
      CONSENT_GRANT.conversation = conversation->id;
      CONSENT_GRANT.turn = conversation->turn;
    }
  }

  // Each action lands on the element listed under its id, in the window it was listed in, or
  // nowhere: an id the listing did not give is nobody's, and once that window is gone no later
  // action can land either.
  ActionReport report;
  for (const auto& action : extracted.actions) {
    if (const auto* fill = std::get_if<Fill>(&action)) {
      if (listed_element(elements, fill->id) == nullptr) {
        report.notes.push_back(unknown_element_note(fill->id));
        continue;
      }
      const std::string_view args[] = {"set", fill->id, fill->text, listing.target};
      auto done = steps.run_script(args);
      if (done) {
        ++report.filled;
        continue;
      }
      report.notes.push_back(done.error());
      if (window_lost(done.error())) break;
      continue;
    }
    const auto& click = std::get<Click>(action);
    const Element* listed = listed_element(elements, click.id);
    if (listed == nullptr) {
      report.notes.push_back(unknown_element_note(click.id));
      continue;
    }
    const std::string name = listed->label;
    bool asked = false;
    const Consent click_consent = steps.ask_consent(ConsentPrompt{
        [&](std::optional<std::uint64_t> consent) {
          if (!consent) return;
          asked = true;
          const std::string label(CLICK_CONFIRM_LABEL);
          (void)emit_answer(
              shell,
              answer_payload(brain::ParsedAnswer{"Je clique sur « " + name + " » ?", std::nullopt},
                             nullptr, &label, consent));
        },
        [&] {
          if (asked) run_answer_shown_hook(shell);
        }});
    // Its row went, or never came: no click and no summary over what replaced it.
    if (click_consent == Consent::superseded) return;
    if (click_consent == Consent::refused) {
      report.notes.push_back("je n'ai pas cliqué sur « " + name + " »");
      break;
    }
    const std::string_view args[] = {"press", click.id, listing.target};
    auto done = steps.run_script(args);
    if (done) {
      report.clicked.push_back(name);
      continue;
    }
    report.notes.push_back(done.error());
    if (window_lost(done.error())) break;
  }

  show_text(shell, action_summary(report));
  steps.start_guide_followup(shell);
}

}  // namespace brumeau
