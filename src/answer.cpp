// The `answer` event's payloads and the two ways of sending them.
#include "answer.h"

#include <atomic>
#include <cmath>

#include "util/json.h"

namespace brumeau {

namespace {

// Set by the tray's setup step on the main thread, read by every thread that shows an answer.
std::atomic<AnswerShownHook> ANSWER_SHOWN_HOOK{nullptr};

webshell::Json coordinate(double value) {
  // JSON has no NaN or infinity; the page reads a null coordinate as "no usable point".
  if (!std::isfinite(value)) return nullptr;
  return value;
}

}  // namespace

webshell::Json answer_payload(const brain::ParsedAnswer& answer, const Capture* capture,
                              const std::string* confirm) {
  webshell::Json payload = webshell::Json::object();
  payload["confirm"] = confirm ? webshell::Json(*confirm) : webshell::Json(nullptr);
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
  return shell.emit("answer", payload);
}

void show_answer(webshell::Shell& shell, const brain::ParsedAnswer& answer,
                 const std::optional<Capture>& capture, const std::optional<std::string>& confirm) {
  (void)emit_answer(
      shell, answer_payload(answer, capture ? &*capture : nullptr, confirm ? &*confirm : nullptr));
  // Also after a failed send: what the hook keeps up to date follows the conversation the answer
  // belongs to, not what the page received.
  if (AnswerShownHook hook = ANSWER_SHOWN_HOOK.load()) hook(shell);
}

void set_answer_shown_hook(AnswerShownHook hook) { ANSWER_SHOWN_HOOK.store(hook); }

void show_text(webshell::Shell& shell, std::string text,
               const std::optional<std::string>& confirm) {
  show_answer(shell, brain::ParsedAnswer{std::move(text), std::nullopt}, std::nullopt, confirm);
}

}  // namespace brumeau
