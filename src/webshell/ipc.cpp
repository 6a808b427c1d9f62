/*
 * Turns one page message into a CommandCall for the program's handler and writes each settlement
 * back as a one-key JSON object. Parsing, naming the command, defaulting the arguments and the
 * not-found fallback all happen in dispatch_page_message, in the caller's thread.
 */
#include "webshell/ipc.h"

#include "util/json.h"

namespace brumeau::webshell {

std::string reply_text(bool ok, const Json& value) {
  Json reply = Json::object();
  reply[ok ? "ok" : "err"] = value;
  return compact_json(reply);
}

void dispatch_page_message(Shell& shell, std::string_view message, const CommandHandler& handler,
                           std::function<void(std::string)> reply) {
  // With exceptions turned off, text that fails to parse gives a value that is not an object, so
  // it gets the invalid-message reply.
  Json parsed = Json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
    reply(reply_text(false,
                     Json("invalid command message: expected {\"cmd\": name, \"args\": value}")));
    return;
  }
  std::string name = parsed["cmd"].get<std::string>();
  // A message without args gets an empty object.
  Json args = parsed.contains("args") ? std::move(parsed["args"]) : Json::object();
  auto call = std::make_shared<CommandCall>(
      name, std::move(args),
      [reply = std::move(reply)](bool ok, const Json& value) { reply(reply_text(ok, value)); });
  bool taken = handler && handler(shell, call);
  // Settling is once only: this does nothing when the handler replied before declining.
  if (!taken) call->reject(Json(command_not_found_text(name)));
}

}  // namespace brumeau::webshell
