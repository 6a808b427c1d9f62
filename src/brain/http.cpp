#include "brain/http.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

namespace brumeau::brain {
namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// When bytes last moved either way: a connection on which nothing at all moves for the whole
// limit is dead, and told so in words of its own. A slow one is curl's low-speed rule's.
struct StallWatch {
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds limit{};
  Clock::time_point last_activity = Clock::now();
  curl_off_t moved = 0;
  bool stalled = false;

  void touch() { last_activity = Clock::now(); }
};

int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* watch = static_cast<StallWatch*>(user);
  curl_off_t moved = downloaded + uploaded;
  if (moved != watch->moved) {
    watch->moved = moved;
    watch->touch();
    return 0;
  }
  if (StallWatch::Clock::now() - watch->last_activity < watch->limit) return 0;
  watch->stalled = true;
  return 1;  // makes curl abort the transfer with CURLE_ABORTED_BY_CALLBACK
}

std::string stall_text(std::chrono::milliseconds limit) {
  auto count = limit.count();
  std::string span = count % 1000 == 0 ? std::to_string(count / 1000) + " seconds"
                                       : std::to_string(count) + " milliseconds";
  return "Operation stalled: nothing sent or received for " + span;
}

// Follows the header block of each response so that a failure can be placed before or after the
// final response's headers were complete.
struct HeaderState {
  StallWatch* watch = nullptr;
  long status = 0;
  bool done = false;
};

struct Sink {
  StallWatch* watch = nullptr;
  const HeaderState* head = nullptr;
  std::string body;
  std::size_t max = 0;
  bool keep = true;
  bool overflow = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  sink->watch->touch();
  // A caller that does not read the body has its answer with the headers: reading on would only
  // let an endless body keep it (and a core) busy.
  if (!sink->keep) return sink->head->done ? 0 : n;
  if (sink->body.size() + n > sink->max) {
    sink->overflow = true;
    return 0;  // makes curl abort the transfer with CURLE_WRITE_ERROR
  }
  sink->body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<HeaderState*>(user);
  size_t n = size * count;
  state->watch->touch();
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response (after a 1xx, or behind a proxy's CONNECT reply) starts over.
    state->done = false;
    state->status = 0;
    size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      long value = 0;
      for (char c : code) value = c >= '0' && c <= '9' ? value * 10 + (c - '0') : -1000;
      state->status = value > 0 ? value : 0;
    }
  } else if (line == "\r\n" || line == "\n") {
    state->done = state->status >= 200;
  }
  return n;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

bool header_safe(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::expected<HttpReply, HttpError> http_request(const HttpRequest& request) {
  init_curl_once();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy)
    return std::unexpected(HttpError{HttpError::Kind::Transport, 0, "curl_easy_init failed"});
  CURL* h = easy.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  StallWatch watch;
  watch.limit = request.limits.stall;
  Sink sink;
  sink.watch = &watch;
  sink.max = request.max_body;
  sink.keep = request.keep_body;
  // The token comes from a file anyone with the account's rights may edit.
  for (const auto& line : request.headers) {
    if (!header_safe(line))
      return std::unexpected(HttpError{HttpError::Kind::Transport, 0, "invalid header value"});
  }

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  // Worker threads: no signals for name resolution time-outs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  HeaderState head;
  head.watch = &watch;
  sink.head = &head;
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &head);
  const HttpLimits& limits = request.limits;
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown != nullptr) {
      (void)headers.release();
      headers.reset(grown);
    }
  };
  for (const auto& line : request.headers) add_header(line);
  // curl reads the body in place during the transfer: it must outlive curl_easy_perform.
  static const std::string no_body;
  const std::string& body = request.body ? *request.body : no_body;
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    // Send the body at once rather than waiting for a "100 Continue" some servers never send,
    // and no form content type unless the caller names one.
    add_header("Expect:");
    bool has_type = false;
    for (const auto& line : request.headers) {
      has_type = has_type || curl_strnequal(line.c_str(), "Content-Type:", 13);
    }
    if (!has_type) add_header("Content-Type:");
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  if (status >= 400 && head.done) {
    return std::unexpected(
        HttpError{HttpError::Kind::Status, status, "http status: " + std::to_string(status)});
  }
  // A caller that does not read the body has its answer once the headers are in: the transfer
  // stopped there, or a body cut short or timed out afterwards, changes nothing for it.
  bool body_unread_failure = code != CURLE_OK && head.done && !request.keep_body;
  if (code != CURLE_OK && !body_unread_failure) {
    std::string text;
    if (sink.overflow) {
      text = "response body larger than " + std::to_string(request.max_body) + " bytes";
    } else if (watch.stalled) {
      text = stall_text(limits.stall);
    } else {
      text = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
    }
    // Once the headers are complete, the failure lies in reading the body.
    auto kind = head.done ? HttpError::Kind::Body : HttpError::Kind::Transport;
    return std::unexpected(HttpError{kind, status, std::move(text)});
  }

  HttpReply reply;
  reply.status = status;
  reply.body = std::move(sink.body);
  if (!request.keep_header.empty()) {
    curl_header* header = nullptr;
    if (curl_easy_header(h, request.keep_header.c_str(), 0, CURLH_HEADER, -1, &header) ==
            CURLHE_OK &&
        header != nullptr && header->value != nullptr) {
      reply.header = std::string(header->value);
    }
  }
  return reply;
}

std::optional<nlohmann::json> decode_json_body(std::string_view body) {
  bool too_deep = false;
  auto depth_check = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    // `depth` counts the containers around the one that starts, so the top level is 0.
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth + 1 >= MAX_JSON_DEPTH) {
      too_deep = true;
    }
    return !too_deep;  // once too deep, keep nothing more
  };
  nlohmann::json value = nlohmann::json::parse(body, depth_check, false);
  if (too_deep || value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace brumeau::brain
