#pragma once
// The question pipeline: one typed or spoken question from its text to the answer in the bubble,
// with the screenshot, the active window's elements, the model, the fill and click actions and the
// user's consent to them.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/agent.h"
#include "assistant/consent.h"
#include "brain/model.h"
#include "shell_bridge/capture.h"
#include "webshell/shell.h"

namespace brumeau {

// "[REMPLIR:id:texte]": put `text` into the field `id`.
struct Fill {
  std::string id;
  std::string text;
  bool operator==(const Fill&) const = default;
};
// "[CLIQUER:id]": press the control `id`.
struct Click {
  std::string id;
  bool operator==(const Click&) const = default;
};
// One action the model asked for; lists keep the order of the tags in the answer.
using AgentAction = std::variant<Fill, Click>;

struct ExtractedActions {
  std::string text;  // the answer without its fill and click tags
  std::vector<AgentAction> actions;
};

// Cuts the fill and click tags out of an answer: a byte scan pairing each "[" with the next "]";
// the tag names are case-sensitive and any other bracketed text stays.
ExtractedActions extract_actions(std::string_view answer);

// The text added to the question when the window has at least one editable field ("champ"):
// a header, one line per element, buttons included, and the instructions. Empty otherwise.
std::string element_context(const std::vector<Element>& elements);

// What the model is asked: the question, then a blank line and the context when there is one.
std::string question_prompt(std::string_view question, std::string_view context);

// The name a click is asked and reported under: the label of the first element with that id,
// else "ce bouton".
std::string click_name(const std::vector<Element>& elements, std::string_view id);

// What the actions did, in the order it happened.
struct ActionReport {
  std::size_t filled = 0;
  std::vector<std::string> clicked;
  std::vector<std::string> notes;
};
// "C'est fait : {}." with the fill count, the clicked names and the notes.
std::string action_summary(const ActionReport& report);

// The labels the follow-up field shows for the two questions the pipeline asks.
inline constexpr std::string_view FILL_CONFIRM_LABEL = "✅ Autoriser à remplir";
inline constexpr std::string_view CLICK_CONFIRM_LABEL = "Oui, vas-y";

// One answer's growing text on its way to the page. The model hands over the whole text so far
// each time it grows; only what is new is copied here, and the page's "partial" is made from the
// copy when it is handed over, so a delta costs in step with its own size however long the answer.
class PartialStream {
 public:
  explicit PartialStream(webshell::Shell& shell);
  // The whole text so far; one shorter than the last starts the text over.
  void grow(std::string_view text);

 private:
  struct Text {
    std::mutex mutex;
    std::string text;
  };
  webshell::Shell& shell_;
  std::shared_ptr<Text> copy_;  // shared with the events until a page is handed them
  std::size_t copied_ = 0;      // the length sent with the last event
};

// The progress callback given to the model: each growing text goes to the page as "partial".
// `data` is the question's PartialStream.
void emit_partial(void* data, std::string_view text);

// The outside work a question does, so that tests can stand in for any of it.
struct QuestionSteps {
  // The active window's elements and what finds that window again.
  std::function<WindowListing()> list_elements;
  std::function<dbus::Result<Capture>()> take_screenshot;
  std::function<brain::ModelResult(std::string_view prompt, const Capture& capture,
                                   brain::ProgressCallback progress)>
      ask_model;
  // The script's "set" and "press", given the listing's target last.
  std::function<std::expected<std::string, std::string>(std::span<const std::string_view> args)>
      run_script;
  // Asks for consent (ask_consent for this question): shows the prompt through `prompt.show`
  // with the wait's id, or, when a newer question has come already, without one, and waits.
  std::function<Consent(const ConsentPrompt& prompt)> ask_consent;
  // Starts speaking on a thread of its own and returns at once.
  std::function<void(std::string text)> speak;
  std::function<void(webshell::Shell&)> start_guide_followup;
};
// The real steps for the question heard as `number` (hear_question), the screenshot taken through
// `proxy`.
QuestionSteps default_question_steps(
    const ShellProxy& proxy, std::uint64_t number,
    std::chrono::milliseconds screenshot_timeout = SCREENSHOT_TIMEOUT);

// Runs the whole question heard as `number` on the calling thread; every outcome reaches the user
// through the `answer` event. Returns once the answer, the consent waits, the actions and the
// summary are done, or at once when a newer question ends its wait for consent.
void handle_question(webshell::Shell& shell, const ShellProxy& proxy, std::string_view question,
                     bool voice, std::uint64_t number,
                     std::chrono::milliseconds screenshot_timeout = SCREENSHOT_TIMEOUT);
void handle_question_with(webshell::Shell& shell, const QuestionSteps& steps,
                          std::string_view question, bool voice);

}  // namespace brumeau
