#pragma once
// The wire between the page and the shell, without any GTK: what a page message holds and how its
// reply is written. The page side is page/src/ipc.js.
#include <functional>
#include <string>
#include <string_view>

#include "webshell/shell.h"

namespace brumeau::webshell {

// The program's handler of page commands: returns whether it took the call.
using CommandHandler = std::function<bool(Shell&, const CommandCallPtr&)>;

// The text the page's invoke() promise settles with: {"ok":value} or {"err":value}.
std::string reply_text(bool ok, const Json& value);

// Handles one message the page posted, the JSON text {"cmd": name, "args": value}: builds the
// CommandCall and gives it to `handler`. A call the handler declines without replying is rejected
// with command_not_found_text; a message that is not of that form is rejected with a text saying
// so. `reply` receives the reply text once, from whichever thread settles the call.
void dispatch_page_message(Shell& shell, std::string_view message, const CommandHandler& handler,
                           std::function<void(std::string)> reply);

}  // namespace brumeau::webshell
