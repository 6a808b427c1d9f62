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

// How long a request may take, and how slow it may be, before it is given up.
inline constexpr std::chrono::milliseconds HTTP_CONNECT_LIMIT{30'000};
inline constexpr std::chrono::milliseconds HTTP_STALL_LIMIT{60'000};
inline constexpr long HTTP_LOW_SPEED_BYTES = 1;
inline constexpr std::chrono::seconds HTTP_LOW_SPEED_TIME{60};
inline constexpr std::chrono::milliseconds HTTP_TOTAL_LIMIT{60'000};

struct HttpLimits {
  // The connection must be made within this.
  std::chrono::milliseconds connect = HTTP_CONNECT_LIMIT;
  // No byte moving either way for this long: the connection is taken for dead.
  std::chrono::milliseconds stall = HTTP_STALL_LIMIT;
  // A peer that keeps the line alive with a byte now and then, slower than `low_speed_bytes` a
  // second for all of `low_speed_time`, holds its caller for as long as it likes: given up too.
  long low_speed_bytes = HTTP_LOW_SPEED_BYTES;
  std::chrono::seconds low_speed_time = HTTP_LOW_SPEED_TIME;
  // The whole request, from the connection to the last byte: a peer quick enough for the rules
  // above (a header line a second, an endless body) would otherwise never let go.
  std::chrono::milliseconds total = HTTP_TOTAL_LIMIT;
};

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // POST only; an empty body is sent as such
  std::size_t max_body = 10 * 1024 * 1024;
  // Off: the reply ends with its headers; whatever body follows is not read.
  bool keep_body = true;
  // The reply header to keep, matched without regard to case; empty keeps none.
  std::string keep_header;
  HttpLimits limits;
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

// Whether `text` can stand in a header line: no control byte but the tab. A line break or another
// control byte would smuggle extra headers in, or cut the value short.
bool header_safe(std::string_view text);

// The text given for a body that could not be decoded as JSON.
inline constexpr std::string_view JSON_BODY_ERROR = "error decoding response body";

// Arrays and objects nested this deep or deeper make a body undecodable: writing such a value
// back out (the account status shows parts of it) would recurse past the thread's stack.
inline constexpr int MAX_JSON_DEPTH = 128;

// A reply body as one JSON value; nothing when it is not JSON (JSON_BODY_ERROR).
std::optional<nlohmann::json> decode_json_body(std::string_view body);

}  // namespace brumeau::brain
