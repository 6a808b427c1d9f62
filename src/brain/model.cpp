/*
 * Answers one question about one screenshot, either through the answer server or through a locally
 * installed program. ask_model reads and base64-encodes the screenshot, copies a trimmed history
 * of the current conversation, then picks a path from the session token, the configured server URL
 * and BRUMEAU_DEV. The server path posts the JSON built by ask_request_body and turns HTTP
 * failures into texts for the user. The local path spawns the program with claude_arguments,
 * writes one claude_input_line to its standard input, and passes its standard output through
 * StreamReader, which gathers streamed text for the progress callback until a result line decides
 * the answer.
 */
#include "brain/model.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "brain/http.h"
#include "brain/point.h"
#include "brain/session.h"
#include "util/glib_ptr.h"
#include "util/json.h"
#include "util/paths.h"
#include "util/process.h"
#include "util/syserr.h"
#include "util/utf8.h"
#include "util/whitespace.h"

namespace brumeau::brain {
namespace {

using Json = nlohmann::json;

// GLib allocates the encoded text and the GPtr frees it; a null result yields an empty string.
std::string base64(std::string_view bytes) {
  util::GPtr<gchar> text(
      g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
  return text ? std::string(text.get()) : std::string();
}

// Each exchange becomes a two-element array, so two exchanges give [[q1,a1],[q2,a2]] and an empty
// history gives [].
Json history_json(const std::vector<Exchange>& history) {
  Json list = Json::array();
  for (const auto& e : history) list.push_back(Json::array({e.question, e.answer}));
  return list;
}

// Posts to base + "/ask" with the token as a bearer credential and reads at most MAX_REPLY_BYTES
// of reply. Statuses 401, 402 and 429 each get their own text for the user, body errors are shown
// as the HTTP layer wrote them, and any other failure is prefixed as the server being unreachable.
ModelResult ask_server(const std::string& base, const std::string& token, std::string_view question,
                       std::string_view image, std::int32_t width, std::int32_t height,
                       const std::vector<Exchange>& history, const HttpLimits& limits) {
  HttpRequest request;
  request.method = "POST";
  request.url = base + "/ask";
  request.headers = {"Authorization: Bearer " + token,
                     "Content-Type: application/json; charset=utf-8"};
  request.body = ask_request_body(question, image, width, height, history);
  request.max_body = MAX_REPLY_BYTES;
  request.limits = limits;
  auto reply = http_request(request);
  if (!reply) {
    const HttpError& e = reply.error();
    if (e.kind == HttpError::Kind::Status) {
      if (e.status == 401)
        return std::unexpected("session expirée : reconnecte-toi depuis l'icône (Mon compte)");
      if (e.status == 402) {
        return std::unexpected(
            "tes questions gratuites du mois sont épuisées : passe à Brumeau Pro");
      }
      if (e.status == 429) return std::unexpected("quota mensuel Brumeau Pro atteint");
    }
    if (e.kind == HttpError::Kind::Body) return std::unexpected(e.text);
    return std::unexpected("serveur Brumeau injoignable : " + e.text);
  }
  auto body = decode_json_body(reply->body);
  if (!body) return std::unexpected(std::string(JSON_BODY_ERROR));
  // A "text" string is the answer and wins over an "error" string when both are present; an object
  // with neither, or JSON that is not an object, ends as "réponse vide".
  if (body->is_object()) {
    auto text = body->find("text");
    if (text != body->end() && text->is_string()) return text->get<std::string>();
    auto error = body->find("error");
    if (error != body->end() && error->is_string())
      return std::unexpected(error->get<std::string>());
  }
  return std::unexpected("réponse vide");
}

// The failure text for either output stream passing its bound, e.g. "claude output larger than
// 10485760 bytes" with the default MAX_REPLY_BYTES.
std::string claude_too_large_text(std::size_t bound) {
  return "claude output larger than " + std::to_string(bound) + " bytes";
}

// Splits the program's standard output into lines and reads each as the stream-json rules say.
class StreamReader {
 public:
  // progress is called with the whole streamed text each time a delta arrives.
  explicit StreamReader(ProgressCallback progress) : progress_(progress) {}

  // Whether the chunk completed at least one line.
  bool feed(std::string_view chunk) {
    // Once a result or a failure is known, further output is ignored and never counts as a
    // completed line.
    if (finished()) return false;
    pending_.append(chunk);
    size_t start = 0;
    // Lines are handled in order and the loop stops at the first one that finishes the reader, so
    // lines after a result line in the same chunk are never parsed.
    for (size_t end; !finished() && (end = pending_.find('\n', start)) != std::string::npos;
         start = end + 1) {
      line(std::string_view(pending_).substr(start, end - start));
    }
    // True when at least one line feed was consumed or the reader finished. Example: pending "cd"
    // plus chunk "ef\nxy" parses "cdef", keeps "xy" and returns true, while a chunk with no line
    // feed only grows pending_ and returns false.
    const bool whole_line = start > 0 || finished();
    // A finished reader drops everything left since no more lines are read; otherwise only the
    // consumed lines go and the unterminated tail waits for the next chunk.
    pending_.erase(0, finished() ? pending_.size() : start);
    return whole_line;
  }

  // The output ended: its last line may lack a line feed.
  void end() {
    // The unterminated tail is parsed as a last line unless a result or failure already ended the
    // stream.
    if (!finished() && !pending_.empty()) line(pending_);
    pending_.clear();
  }

  bool finished() const { return outcome_.has_value() || failure_.has_value(); }
  const std::optional<ModelResult>& outcome() const { return outcome_; }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  void line(std::string_view text) {
    // A carriage return before the line feed is dropped, so CRLF output parses the same as LF
    // output.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // Invalid UTF-8 fails the whole stream, unlike other unreadable lines, which are only skipped.
    if (!valid_utf8(text)) {
      failure_ = "stream did not contain valid UTF-8";
      return;
    }
    // A NUL byte is valid UTF-8 but never JSON, and the JSON library would end the line there
    // and read what came before it.
    if (text.find('\0') != std::string_view::npos) return;
    // Parsed without exceptions: lines that are not JSON objects, or lack a string "type", are
    // skipped so stray output does not end the exchange.
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return;
    auto type = value.find("type");
    if (type == value.end() || !type->is_string()) return;
    // Only event.delta.text strings are kept; other stream events, and deltas without text, leave
    // the answer unchanged.
    if (*type == "stream_event") {
      auto event = value.find("event");
      if (event == value.end() || !event->is_object()) return;
      auto delta = event->find("delta");
      if (delta == event->end() || !delta->is_object()) return;
      auto piece = delta->find("text");
      if (piece == delta->end() || !piece->is_string()) return;
      // Deltas accumulate, so after the pieces "Bon" and "jour" the callback sees "Bon" and then
      // "Bonjour".
      streamed_ += piece->get_ref<const std::string&>();
      progress_(streamed_);
    } else if (*type == "result") {
      std::string answer;
      auto result = value.find("result");
      if (result != value.end() && result->is_string()) answer = result->get<std::string>();
      auto is_error = value.find("is_error");
      bool error = is_error != value.end() && is_error->is_boolean() && is_error->get<bool>();
      if (error)
        outcome_ = std::unexpected(std::move(answer));
      else
        outcome_ = std::move(answer);
    }
  }

  ProgressCallback progress_;
  // Bytes after the last consumed line feed, waiting for the rest of their line.
  std::string pending_;
  // All delta text so far; it feeds only the progress callback, while the answer itself comes from
  // the result line.
  std::string streamed_;
  // Set by the result line; holding either a value or an error finishes the reader.
  std::optional<ModelResult> outcome_;
  // Set when a line is not UTF-8; it also finishes the reader, with no outcome.
  std::optional<std::string> failure_;
};

}  // namespace

const std::string_view CLAUDE_SYSTEM_PROMPT =
    "tu es le brumeau, un petit compagnon IA qui flotte à côté du curseur de l'utilisateur sur son "
    "bureau linux. tu vois son écran grâce à une capture jointe à chaque question. ta réponse "
    "s'affiche dans une petite bulle, donc :\n"
    "- réponds en français, en deux ou trois phrases courtes, sur un ton chaleureux et direct.\n"
    "- pas de markdown, pas de listes, pas de blocs de code. décris ce qu'il faut faire au lieu de "
    "recopier du code.\n"
    "- si la question concerne l'écran, parle précisément de ce que tu vois. sinon réponds "
    "directement.\n"
    "- un petit brumeau blanc (toi) et sa bulle peuvent apparaître sur la capture : ignore-les.\n"
    "- ne termine pas par une question fermée du genre \"tu veux que je t'explique ?\".\n"
    "\n"
    "pointage :\n"
    "tu peux voler jusqu'à un élément de l'écran pour le montrer. fais-le dès que ça aide : un "
    "bouton, un menu, une zone précise. ne le fais pas pour une question de culture générale ou "
    "sans rapport avec l'écran.\n"
    "pour pointer, ajoute à la toute fin de ta réponse une balise [POINT:x,y:libellé], où x,y sont "
    "des coordonnées entières en pixels dans la capture (dont les dimensions sont indiquées), "
    "origine en haut à gauche, et libellé un nom court de un à trois mots.\n"
    "si pointer n'aide pas, ajoute [POINT:none].\n"
    "\n"
    "exemples :\n"
    "- \"comment j'ouvre les paramètres wifi ?\" -> \"clique sur le coin en haut à droite de "
    "l'écran, là où il y a les icônes réseau et son, puis sur wi-fi. [POINT:1220,12:menu "
    "système]\"\n"
    "- \"c'est quoi le html ?\" -> \"c'est le squelette de toutes les pages web : il décrit les "
    "titres, les paragraphes et les liens que le navigateur affiche. [POINT:none]\"\n";

// With HISTORY_SENT at 8 and 20 exchanges, the result is exchange 0 followed by exchanges 13 to
// 19, keeping the conversation's opening and its latest turns.
std::vector<Exchange> history_for_model(const std::vector<Exchange>& exchanges) {
  if (exchanges.size() <= HISTORY_SENT) return exchanges;
  std::vector<Exchange> out;
  out.reserve(HISTORY_SENT);
  out.push_back(exchanges.front());
  out.insert(out.end(), exchanges.end() - static_cast<std::ptrdiff_t>(HISTORY_SENT - 1),
             exchanges.end());
  return out;
}

// Holds the screenshot's base64 text, its pixel size, the question and the history as [question,
// answer] pairs from history_json.
std::string ask_request_body(std::string_view question, std::string_view image_base64,
                             std::int32_t width, std::int32_t height,
                             const std::vector<Exchange>& history) {
  Json body = Json::object();
  body["height"] = height;
  body["history"] = history_json(history);
  body["image"] = std::string(image_base64);
  body["question"] = std::string(question);
  body["width"] = width;
  return compact_json(body);
}

std::string claude_input_line(std::string_view question, std::string_view image_base64,
                              std::int32_t width, std::int32_t height,
                              const std::vector<Exchange>& history) {
  // Content blocks go image first, then the pixel size, then any earlier exchanges as one text
  // block, and the question last.
  Json content = Json::array();
  // The screenshot is declared as base64 JPEG data.
  content.push_back(
      {{"source",
        {{"data", std::string(image_base64)}, {"media_type", "image/jpeg"}, {"type", "base64"}}},
       {"type", "image"}});
  // Gives the size that the point tag's coordinates refer to, e.g. "capture de l'écran : 1920x1080
  // pixels".
  content.push_back({{"text", "capture de l'écran : " + std::to_string(width) + "x" +
                                  std::to_string(height) + " pixels"},
                     {"type", "text"}});
  // With no earlier exchanges, no history block is added at all rather than an empty one.
  if (!history.empty()) {
    std::string text = "échanges précédents :\n";
    for (const auto& e : history) {
      text += "utilisateur : " + e.question + "\n";
      text += "brumeau : " + e.answer + "\n";
    }
    content.push_back({{"text", std::move(text)}, {"type", "text"}});
  }
  content.push_back({{"text", std::string(question)}, {"type", "text"}});
  Json line = {{"message", {{"content", std::move(content)}, {"role", "user"}}}, {"type", "user"}};
  // The trailing line feed ends the single input line the program reads.
  return compact_json(line) + "\n";
}

std::string claude_program() {
  std::string home;
  // When env_utf8 fails, home is emptied, so the checked path becomes "/.local/bin/claude".
  if (!env_utf8("HOME", home)) home.clear();
  std::string local = home + "/.local/bin/claude";
  struct stat st;
  // stat only checks that something exists there, of any type; otherwise the bare name is left to
  // a PATH lookup.
  if (::stat(local.c_str(), &st) == 0) return local;
  return "claude";
}

// The system prompt travels as a single argument; the empty values after --tools and
// --setting-sources are passed as empty arguments of their own.
std::vector<std::string> claude_arguments() {
  return {"-p",
          "--input-format",
          "stream-json",
          "--output-format",
          "stream-json",
          "--verbose",
          "--include-partial-messages",
          "--model",
          "sonnet",
          "--system-prompt",
          std::string(CLAUDE_SYSTEM_PROMPT),
          "--tools",
          "",
          "--setting-sources",
          "",
          "--strict-mcp-config",
          "--no-session-persistence"};
}

std::filesystem::path claude_folder() {
  // A TMPDIR naming no folder, or one the program may not enter or write in, would make the start
  // itself fail ("Permission denied"), though the program is there.
  const char* tmp = std::getenv("TMPDIR");
  struct stat st;
  if (tmp != nullptr && ::stat(tmp, &st) == 0 && S_ISDIR(st.st_mode) &&
      ::access(tmp, X_OK | W_OK) == 0)
    return tmp;
  return "/tmp";
}

// Spawns the program once per question, writes the input line, and reads standard output and
// standard error together. The result is then decided in a fixed order: input failure, size bound,
// silence, read error, result line, UTF-8 failure, and finally standard error's text.
ModelResult run_claude(std::string_view question, std::string_view image_base64, std::int32_t width,
                       std::int32_t height, const std::vector<Exchange>& history,
                       ProgressCallback progress, const ClaudeLimits& limits) {
  SpawnOptions options;
  options.argv = claude_arguments();
  // The program path goes in front of the arguments as argv[0].
  options.argv.insert(options.argv.begin(), claude_program());
  options.cwd = claude_folder();
  // The program signs in on its own; keys of ours must not redirect it to another account.
  options.env = environment_without({"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"});
  // Standard input carries the question, standard output the stream-json and standard error the
  // fallback error text.
  options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = true;

  auto child = Child::spawn(options);
  // A spawn failure, such as the program not being found, is told with the system's error text.
  if (!child) return std::unexpected("claude introuvable : " + system_error_text(child.error()));

  StreamReader reader(progress);
  std::string errors;
  // Set through io.input_error when writing the input line fails; zero means it was written.
  int input_error = 0;
  // Like the server's reply, what the program writes is bounded: an answer past it would only
  // fill the memory and a history that the next start could not read.
  std::size_t output_read = 0;
  bool too_large = false;
  StopSignal flooded;
  ChildIo io;
  const std::string input = claude_input_line(question, image_base64, width, height, history);
  io.input = input;
  io.input_error = &input_error;
  // Once the input line could not be written whole the question is lost: nothing more is read.
  io.on_stdout = [&](std::string_view chunk) {
    if (input_error != 0) return Flow::stop;
    // room never underflows: output_read grows by at most room, so it stays at or below
    // max_output.
    const std::size_t room = limits.max_output - output_read;
    // Only the part within the bound is parsed. Example with max_output 10 and 8 bytes already
    // read: a 5-byte chunk feeds 2 bytes and output_read reaches 10; unless those bytes finished
    // the reader, the chunk counts as too large.
    const bool whole_line = reader.feed(chunk.substr(0, room));
    output_read += std::min(room, chunk.size());
    // A finished reader stops reading before the size check, so a result line that fits is
    // accepted even when the chunk carried more.
    if (reader.finished()) return Flow::stop;
    if (chunk.size() > room) {
      too_large = true;
      return Flow::stop;
    }
    // Flow::progress is returned only when a line was completed, matching the silence limit that
    // counts whole lines.
    return whole_line ? Flow::progress : Flow::more;
  };
  // Standard error is read together with the output so that a program that writes much there
  // cannot stall waiting for us; past the bound the exchange is stopped from here.
  io.on_stderr = [&](std::string_view chunk) {
    // Once the exchange is decided, or has already failed, further standard error is dropped
    // rather than counted.
    if (input_error != 0 || reader.finished() || too_large) return;
    // Written as a subtraction so no sum can overflow; errors never exceeds max_output, so the
    // difference is never negative. Raising flooded stops the exchange from this side, which has
    // no Flow to return.
    if (chunk.size() > limits.max_output - errors.size()) {
      too_large = true;
      flooded.raise();
      return;
    }
    errors.append(chunk);
  };
  io.stop = &flooded;
  // Silence past this limit ends the exchange with ETIMEDOUT, which is checked below.
  io.silence_limit = limits.silence;
  auto read = child->exchange(io);
  // Checked first: with the input lost, any output read is not an answer to this question.
  if (input_error != 0) return std::unexpected(system_error_text(input_error));
  // A bound was passed on one of the two streams, so the pipes are closed and the program gets no
  // grace time before it is ended.
  if (too_large) {
    child->close_pipes();
    (void)child->wait_or_kill(std::chrono::milliseconds(0));
    return std::unexpected(claude_too_large_text(limits.max_output));
  }
  // ETIMEDOUT from the exchange is the silence limit, reported as the stalled text.
  if (!read && read.error() == ETIMEDOUT) return std::unexpected(std::string(CLAUDE_STALLED_TEXT));
  // Output that ended cleanly may hold a last line without a line feed, which end() parses; any
  // other read error is returned with its system text.
  if (!reader.finished()) {
    if (read)
      reader.end();
    else
      return std::unexpected(system_error_text(read.error()));
  }
  // Whatever the program does after its last words, it has this long to end before it is ended.
  child->close_pipes();
  // A result line wins, whether it holds an answer or an error, once the program has had
  // after_result to exit.
  if (reader.outcome()) {
    (void)child->wait_or_kill(limits.after_result);
    return *reader.outcome();
  }
  if (reader.failure()) return std::unexpected(*reader.failure());

  (void)child->wait_or_kill(limits.after_result);
  // Standard error becomes the error text only if it is valid UTF-8 and not blank; otherwise a
  // fixed text says the program answered nothing.
  if (!valid_utf8(errors)) errors.clear();
  if (trim_white_space(errors).empty()) return std::unexpected("claude n'a rien répondu");
  return std::unexpected(std::move(errors));
}

// Reads at most MAX_SCREENSHOT_BYTES of the screenshot and fails with the system's text before any
// history or session is looked at.
ModelResult ask_model(std::string_view question, const std::filesystem::path& screenshot,
                      std::int32_t width, std::int32_t height, ProgressCallback progress,
                      const HttpLimits& server_limits) {
  auto bytes = read_whole_file(screenshot, MAX_SCREENSHOT_BYTES);
  if (!bytes) return std::unexpected("capture illisible : " + system_error_text(bytes.error()));
  std::string image = base64(*bytes);
  bytes->clear();

  std::vector<Exchange> history;
  // The history is copied inside the callback and stays empty when there is no current
  // conversation.
  current_conversation([&](const Conversation* current) {
    if (current != nullptr) history = history_for_model(current->exchanges);
  });

  bool dev = std::getenv("BRUMEAU_DEV") != nullptr;
  auto token = load_session();
  auto base = configured_backend_url();

  // A token and a URL go to the server; a URL without a token gives SIGNED_OUT_TEXT unless
  // BRUMEAU_DEV is set. No URL, or BRUMEAU_DEV with no token, runs the local program with its
  // default limits, the only path that receives the progress callback.
  if (token && base)
    return ask_server(*base, *token, question, image, width, height, history, server_limits);
  // With a server configured, a signed-out user is meant to sign in; only development builds
  // fall back to the local program then.
  if (base && !dev) return std::unexpected(std::string(SIGNED_OUT_TEXT));
  return run_claude(question, image, width, height, history, progress);
}

}  // namespace brumeau::brain
