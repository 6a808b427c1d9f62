#pragma once
// Blocking HTTP requests to the answer server: libcurl, one easy handle per request, certificates
// verified, the reply body capped.
#include <chrono>
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brumeau::brain {

// A request has no limit on its total time: a model's answer may take long and is still wanted.
// Only a connection that is dead is given up: one not made within the connect limit, or one on
// which no byte has moved either way for the stall limit.
inline constexpr std::chrono::milliseconds HTTP_CONNECT_LIMIT{30'000};
inline constexpr std::chrono::milliseconds HTTP_STALL_LIMIT{60'000};

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // POST only; an empty body is sent as such
  std::size_t max_body = 10 * 1024 * 1024;
  // Off: the reply body is read and dropped, whatever its size.
  bool keep_body = true;
  // The reply header to keep, matched without regard to case; empty keeps none.
  std::string keep_header;
  std::chrono::milliseconds connect_limit = HTTP_CONNECT_LIMIT;
  std::chrono::milliseconds stall_limit = HTTP_STALL_LIMIT;
};

struct HttpReply {
  long status = 0;
  std::string body;
  std::optional<std::string> header;  // the first value of keep_header, as sent
};

struct HttpError {
  enum class Kind {
    Status,     // a reply status of 400 or more
    Transport,  // no usable reply: the URL, the connection, name resolution, TLS...
    Body,       // a reply came but its body could not be read whole or was too large
  };
  Kind kind = Kind::Transport;
  long status = 0;
  std::string text;  // "http status: N" for Status, the client's own description otherwise
};

std::expected<HttpReply, HttpError> http_request(const HttpRequest& request);

// The text given for a body that could not be decoded as JSON.
inline constexpr std::string_view JSON_BODY_ERROR = "error decoding response body";

// Arrays and objects nested this deep or deeper make a body undecodable: writing such a value
// back out (the account status shows parts of it) would recurse past the thread's stack.
inline constexpr int MAX_JSON_DEPTH = 128;

// A reply body as one JSON value; nothing when it is not JSON (JSON_BODY_ERROR).
std::optional<nlohmann::json> decode_json_body(std::string_view body);

}  // namespace brumeau::brain
