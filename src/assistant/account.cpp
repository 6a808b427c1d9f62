/*
 * Handles the account on the answer server through blocking HTTP calls, turning every outcome into
 * bubble text or a prompt request. The sign-in has two steps joined by prompt ids: send_code asks
 * the server to mail a code and queues a prompt whose id carries the e-mail; when the extension
 * reports that prompt as Entered, handle_entered routes it to sign_in. sign_in saves the session
 * token from a reply header, and then show_account_status reads it back. sign_out and
 * account_status_text both read the same session file that sign_in writes.
 */
#include "assistant/account.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "answer.h"
#include "brain/http.h"
#include "brain/model.h"
#include "brain/point.h"
#include "brain/session.h"
#include "shell_bridge/bridge.h"
#include "util/json.h"
#include "util/paths.h"
#include "util/syserr.h"
#include "util/whitespace.h"

namespace brumeau {
namespace {

using Json = nlohmann::json;
using brain::HttpError;
using brain::HttpRequest;

// Put before transport and status errors that have no wording of their own, so the user sees where
// the failure came from.
constexpr std::string_view UNREACHABLE = "serveur Brumeau injoignable : ";
constexpr const char* JSON_CONTENT_TYPE = "Content-Type: application/json; charset=utf-8";

HttpRequest json_post(const std::string& url, const Json& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {JSON_CONTENT_TYPE};
  request.body = compact_json(body);
  // The reply body is not kept: callers of json_post only check success or failure, or a header.
  request.keep_body = false;
  return request;
}

// Always returns a sentence ready to show; every failure is turned into text here instead of being
// returned as an error.
std::string account_status_text() {
  auto token = load_session();
  if (!token) return "tu n'es pas connecté";
  auto base = backend_url();
  if (!base) return base.error();

  HttpRequest request;
  request.method = "GET";
  request.url = *base + "/me";
  request.headers = {"Authorization: Bearer " + *token};
  request.max_body = brain::MAX_REPLY_BYTES;
  auto reply = brain::http_request(request);
  if (!reply) {
    const HttpError& e = reply.error();
    // A 401 means the saved token was refused, so the user is asked to sign in again.
    if (e.kind == HttpError::Kind::Status && e.status == 401)
      return "session expirée : reconnecte-toi";
    // Body errors already carry their own wording and are shown without the unreachable prefix.
    if (e.kind == HttpError::Kind::Body) return e.text;
    return std::string(UNREACHABLE) + e.text;
  }
  auto decoded = brain::decode_json_body(reply->body);
  if (!decoded) return std::string(brain::JSON_BODY_ERROR);
  const Json& body = *decoded;

  // Gives null for a missing key or a body that is not an object, so such a reply still produces a
  // sentence with "?", "gratuite" and "null" in it.
  auto field = [&](const char* key) -> const Json* {
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
  };
  const Json* email = field("email");
  const Json* plan = field("plan");
  const Json* used = field("used");
  const Json* limit = field("limit");
  std::string email_text = email != nullptr && email->is_string() ? email->get<std::string>() : "?";
  // Only the exact string "pro" counts: {"email":"a@b","plan":"pro","used":3,"limit":100} gives
  // "Connecté : a@b. Offre Brumeau Pro, 3 question(s) sur 100 ce mois-ci."
  std::string plan_text = plan != nullptr && *plan == "pro" ? "Brumeau Pro" : "gratuite";
  std::string used_text = used != nullptr ? compact_json(*used) : "null";
  std::string limit_text = limit != nullptr ? compact_json(*limit) : "null";
  return "Connecté : " + email_text + ". Offre " + plan_text + ", " + used_text +
         " question(s) sur " + limit_text + " ce mois-ci.";
}

void send_code(webshell::Shell& shell, const std::string& email) {
  auto reason = [&]() -> std::optional<std::string> {
    auto base = backend_url();
    if (!base) return base.error();
    auto reply = brain::http_request(json_post(*base + "/api/auth/email-otp/send-verification-otp",
                                               {{"email", email}, {"type", "sign-in"}}));
    if (!reply) return std::string(UNREACHABLE) + reply.error().text;
    return std::nullopt;
  }();
  if (reason) {
    show_text(shell, "Je n'ai pas pu envoyer le code : " + *reason);
    return;
  }
  // The e-mail follows CODE_PROMPT_PREFIX in the prompt id, which is how handle_entered finds it
  // again when the code comes back.
  queue_open_prompt("Code reçu à " + email + "…", std::string(CODE_PROMPT_PREFIX) + email);
  show_text(shell, "Je t'ai envoyé un code à " + email + ".");
}

void sign_in(webshell::Shell& shell, const std::string& email, const std::string& code) {
  auto reason = [&]() -> std::optional<std::string> {
    auto base = backend_url();
    if (!base) return base.error();
    HttpRequest request =
        json_post(*base + "/api/auth/sign-in/email-otp", {{"email", email}, {"otp", code}});
    // The server returns the session token in this response header, not in the body.
    request.keep_header = "set-auth-token";
    auto reply = brain::http_request(request);
    if (!reply) {
      const HttpError& e = reply.error();
      // These statuses mean the server rejected the code; any other failure is reported as the
      // server being unreachable.
      if (e.kind == HttpError::Kind::Status &&
          (e.status == 400 || e.status == 401 || e.status == 403)) {
        return "code incorrect ou expiré";
      }
      return std::string(UNREACHABLE) + e.text;
    }
    // Without a usable token nothing is saved, so the user stays signed out.
    if (!reply->header || !usable_token(*reply->header))
      return "le serveur n'a pas renvoyé de session";
    auto saved = save_session(*reply->header);
    if (!saved) return saved.error();
    return std::nullopt;
  }();
  if (reason) {
    show_text(shell, "Connexion impossible : " + *reason);
    return;
  }
  // On success the session has just been saved, so this shows the status instead of the e-mail
  // prompt.
  show_account_status(shell);
}

}  // namespace

void show_account_status(webshell::Shell& shell) {
  if (!load_session()) {
    send_bridge_request(OpenPrompt{std::string(EMAIL_PLACEHOLDER), std::string(EMAIL_PROMPT_ID)});
    return;
  }
  show_text(shell, account_status_text());
}

void run_account_thread(webshell::Shell& shell) { show_account_status(shell); }

void sign_out() {
  auto token = load_session();
  auto base = backend_url();
  // The server is told only when a token and a base URL are both known, and the result of that
  // call is ignored.
  if (token && base) {
    HttpRequest request;
    request.method = "POST";
    request.url = *base + "/api/auth/sign-out";
    request.headers = {"Authorization: Bearer " + *token};
    request.body = std::string();
    request.keep_body = false;
    (void)brain::http_request(request);
  }
  std::error_code ignored;
  // The local session is removed whatever the server call gave; a failed removal is ignored.
  std::filesystem::remove(session_path(), ignored);
}

void handle_entered(webshell::Shell& shell, std::string_view prompt_id, std::string_view text) {
  // Surrounding white space is trimmed from both the typed value and the e-mail taken from the
  // prompt id.
  std::string value(trim_white_space(text));
  if (prompt_id == EMAIL_PROMPT_ID) {
    send_code(shell, value);
  } else if (prompt_id.starts_with(CODE_PROMPT_PREFIX)) {
    std::string email(trim_white_space(prompt_id.substr(CODE_PROMPT_PREFIX.size())));
    sign_in(shell, email, value);
  }
}

dbus::Result<void> listen_entered(webshell::Shell& shell, ShellProxy proxy) {
  return for_each_signal(proxy, "Entered", "(ss)", [&](GVariant* body) {
    const gchar* prompt_id = nullptr;
    const gchar* text = nullptr;
    // The &s format borrows the strings from `body`, so they stay valid only during this callback,
    // which is where handle_entered uses them.
    g_variant_get(body, "(&s&s)", &prompt_id, &text);
    handle_entered(shell, prompt_id, text);
  });
}

}  // namespace brumeau
