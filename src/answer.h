#pragma once
// The `answer` event: everything the bubble shows as an answer or as an error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brain/point.h"
#include "shell_bridge/capture.h"
#include "webshell/shell.h"

namespace brumeau {

// The three forms of the event's payload.
// Normal: confirm, height, monitor, point, text, width (no screenshot gives 1, 1 and null), and
// `consent` when the answer asks for one: the wait's number, which the page gives back with the
// follow-up field that shows the confirm label.
webshell::Json answer_payload(const brain::ParsedAnswer& answer, const Capture* capture,
                              const std::string* confirm,
                              std::optional<std::uint64_t> consent = std::nullopt);
// A reopened conversation's last answer: height 1, point null, text, width 1.
webshell::Json reopen_payload(std::string_view text);
// A message shown in place of an answer.
webshell::Json error_payload(std::string_view message);

// The payload's text on the wire, as the shell writes it for the page with compact_json: compact,
// keys in ascending byte order.
std::string answer_payload_text(const webshell::Json& payload);

// Sends the event "answer" to every web view; the result is the shell's. Every form is first told
// to the bubble hook.
std::expected<void, std::string> emit_answer(webshell::Shell& shell, webshell::Json payload);

// Told of every answer or error about to take the bubble, with the consent it asks for, if any,
// before it goes out: the follow-up field then stands under another text. Any thread, the main
// one too.
using BubbleHook = void (*)(std::optional<std::uint64_t> consent, bool error);
void set_bubble_hook(BubbleHook hook);

// What runs after each shown answer, whatever its send gave, on the thread that showed it: the
// tray registers its recent-submenu refresh here once the submenu exists. Until then, nothing.
using AnswerShownHook = void (*)(webshell::Shell& shell);
void set_answer_shown_hook(AnswerShownHook hook);
// Runs the answer-shown hook, for an answer sent with emit_answer.
void run_answer_shown_hook(webshell::Shell& shell);

// Shows a parsed answer, then runs the answer-shown hook whatever the send gave.
void show_answer(webshell::Shell& shell, const brain::ParsedAnswer& answer,
                 const std::optional<Capture>& capture, const std::optional<std::string>& confirm);
// show_answer for a text of the program's own: no point and no screenshot.
void show_text(webshell::Shell& shell, std::string text,
               const std::optional<std::string>& confirm = std::nullopt);

}  // namespace brumeau
