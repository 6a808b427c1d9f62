#pragma once
// The account on the answer server: the session file, the server's base URL, the status shown
// from the tray, the e-mail one-time-code sign-in and the sign-out.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "brain/session.h"
#include "shell_bridge/link.h"
#include "webshell/shell.h"

namespace brumeau {

// Signed out: asks the extension for the e-mail prompt. Signed in: shows the account's e-mail,
// plan and usage in the bubble.
void show_account_status(webshell::Shell& shell);
// The body of the thread the tray's "account" item starts.
void run_account_thread(webshell::Shell& shell);
// The body of the thread the tray's "sign-out" item starts: tells the server when it can and
// deletes the session file in every case. Shows nothing.
void sign_out();

// One validated prompt of the extension: "login-email" sends a code, "login-code:<e-mail>" signs
// in; any other prompt is not ours.
void handle_entered(webshell::Shell& shell, std::string_view prompt_id, std::string_view text);
// Handles the extension's Entered signals one at a time until the stream ends (success) or a
// body is not (ss) or the subscription fails (that error).
dbus::Result<void> listen_entered(webshell::Shell& shell, ShellProxy proxy);

// Prompt ids and placeholders of the sign-in prompts.
inline constexpr std::string_view EMAIL_PROMPT_ID = "login-email";
inline constexpr std::string_view CODE_PROMPT_PREFIX = "login-code:";
inline constexpr std::string_view EMAIL_PLACEHOLDER = "Ton e-mail pour te connecter à Brumeau…";

}  // namespace brumeau
