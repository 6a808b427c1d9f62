// The `answer` event's payloads and the two ways of sending them.
#include "answer.h"

#include <atomic>
#include <cmath>

#include "util/json.h"

namespace brumeau {

namespace {

// Set by the tray's setup step on the main thread, read by every thread that shows an answer.
std::atomic<AnswerShownHook> ANSWER_SHOWN_HOOK{nullptr};
std::atomic<BubbleHook> BUBBLE_HOOK{nullptr};

webshell::Json coordinate(double value) {
  // JSON has no NaN or infinity; the page reads a null coordinate as "no usable point".
  if (!std::isfinite(value)) return nullptr;
  return value;
}

}  // namespace

webshell::Json answer_payload(const brain::ParsedAnswer& answer, const Capture* capture,
                              const std::string* confirm, std::optional<std::uint64_t> consent) {
  webshell::Json payload = webshell::Json::object();
  payload["confirm"] = confirm ? webshell::Json(*confirm) : webshell::Json(nullptr);
  if (consent) payload["consent"] = *consent;
  payload["height"] = capture ? capture->height : 1;
  payload["width"] = capture ? capture->width : 1;
  if (capture) {
    payload["monitor"] = webshell::Json::array(
        {capture->monitor[0], capture->monitor[1], capture->monitor[2], capture->monitor[3]});
  } else {
    payload["monitor"] = nullptr;
  }
  if (answer.point) {
    payload["point"] = webshell::Json::array(
        {coordinate(answer.point->x), coordinate(answer.point->y), answer.point->label});
  } else {
    payload["point"] = nullptr;
  }
  payload["text"] = answer.text;
  return payload;
}

webshell::Json reopen_payload(std::string_view text) {
  webshell::Json payload = webshell::Json::object();
  payload["height"] = 1;
  payload["point"] = nullptr;
  payload["text"] = std::string(text);
  payload["width"] = 1;
  return payload;
}

webshell::Json error_payload(std::string_view message) {
  webshell::Json payload = webshell::Json::object();
  payload["error"] = std::string(message);
  return payload;
}

std::string answer_payload_text(const webshell::Json& payload) { return compact_json(payload); }

std::expected<void, std::string> emit_answer(webshell::Shell& shell, webshell::Json payload) {
  if (BubbleHook hook = BUBBLE_HOOK.load()) {
    std::optional<std::uint64_t> consent;
    if (auto found = payload.find("consent"); found != payload.end() && found->is_number_unsigned())
      consent = found->get<std::uint64_t>();
    hook(consent, payload.contains("error"));
  }
  return shell.emit("answer", payload);
}

void set_bubble_hook(BubbleHook hook) { BUBBLE_HOOK.store(hook); }

void run_answer_shown_hook(webshell::Shell& shell) {
  if (AnswerShownHook hook = ANSWER_SHOWN_HOOK.load()) hook(shell);
}

void show_answer(webshell::Shell& shell, const brain::ParsedAnswer& answer,
                 const std::optional<Capture>& capture, const std::optional<std::string>& confirm) {
  (void)emit_answer(
      shell, answer_payload(answer, capture ? &*capture : nullptr, confirm ? &*confirm : nullptr));
  // Also after a failed send: what the hook keeps up to date follows the conversation the answer
  // belongs to, not what the page received.
  run_answer_shown_hook(shell);
}

void set_answer_shown_hook(AnswerShownHook hook) { ANSWER_SHOWN_HOOK.store(hook); }

void show_text(webshell::Shell& shell, std::string text,
               const std::optional<std::string>& confirm) {
  show_answer(shell, brain::ParsedAnswer{std::move(text), std::nullopt}, std::nullopt, confirm);
}

}  // namespace brumeau
