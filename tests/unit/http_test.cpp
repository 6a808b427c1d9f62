// The HTTP client against loopback servers that go silent or answer slowly: a dead connection ends
// with the client's error, a slow but live one is waited for. The limits are shortened through the
// request, so no test waits through the real ones.
#include "brain/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server.h"

namespace brumeau::brain {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::LoopbackServer;

// Long enough for a loaded machine; a request still running by then is taken to hang.
constexpr auto HANG_BOUND = 60s;

// curl times its own limits, on its own clock and in whole milliseconds, and can end a request a
// little before the same span has passed on ours. Which limit fired is told by the error's text; a
// bound below on the time only checks that nothing ended the request long before its limit.
constexpr auto CURL_CLOCK_SLACK = 100ms;

// Takes connections and reads whatever comes, but never sends a byte: a server that is gone while
// its connections stay open. Everything it holds is closed on release() or when it goes, which is
// what lets a hanging request in a failing test come back. Given a `trickle`, it sends that text
// on each connection once accepted, then `tick` again every `every`, for ever: a reply whose
// headers never end.
class SilentServer {
 public:
  struct Trickle {
    std::string first;
    std::string tick;
    std::chrono::milliseconds every{100};
  };
  explicit SilentServer(std::optional<Trickle> trickle = std::nullopt)
      : trickle_(std::move(trickle)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "cannot set up the silent server";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentServer() {
    release();
    if (thread_.joinable()) thread_.join();
    for (int fd : {listener_, wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::string url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + "/me";
  }
  int accepted() const { return accepted_.load(); }
  void release() {
    if (wake_[1] >= 0 && !released_.exchange(true)) (void)::write(wake_[1], "x", 1);
  }

 private:
  void serve() {
    std::vector<int> connections;
    char buffer[4096];
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (int fd : connections) fds.push_back({fd, POLLIN, 0});
      int wait = trickle_ ? static_cast<int>(trickle_->every.count()) : -1;
      int ready = ::poll(fds.data(), fds.size(), wait);
      if (ready < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) break;
      if (ready == 0) {
        for (int fd : connections)
          (void)::send(fd, trickle_->tick.data(), trickle_->tick.size(), MSG_NOSIGNAL);
        continue;
      }
      if (fds[1].revents & POLLIN) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          connections.push_back(fd);
          ++accepted_;
          if (trickle_)
            (void)::send(fd, trickle_->first.data(), trickle_->first.size(), MSG_NOSIGNAL);
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents != 0 && ::read(fds[i].fd, buffer, sizeof buffer) <= 0) {
          ::close(fds[i].fd);
          std::erase(connections, fds[i].fd);
        }
      }
    }
    for (int fd : connections) ::close(fd);
  }

  std::optional<Trickle> trickle_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> released_{false};
  std::thread thread_;
};

struct Outcome {
  std::expected<HttpReply, HttpError> result;
  Clock::duration took;
};

// Runs the request on a thread of its own; when it is still running after HANG_BOUND the test
// fails and `unblock` ends it from the server's side, so that a hang shows as a failure.
Outcome run_bounded(const HttpRequest& request, const std::function<void()>& unblock) {
  auto started = Clock::now();
  auto pending = std::async(std::launch::async, [request] { return http_request(request); });
  if (pending.wait_for(HANG_BOUND) != std::future_status::ready) {
    ADD_FAILURE() << request.url << " still running after " << HANG_BOUND.count() << " s";
    unblock();
  }
  auto result = pending.get();
  return {std::move(result), Clock::now() - started};
}

TEST(HttpLimits, SilentConnectionEndsWithTheClientsErrorOnceTheLimitPasses) {
  // Before the reply's headers (the sign-in's and the question's case) and in the middle of a
  // body whose headers came: the same limit ends both, and the flows tell the two apart by kind.
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  LoopbackServer half_reply;
  half_reply.handle([&](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(
        10, "application/json", [&](size_t, size_t, httplib::DataSink& sink) {
          sink.write("{", 1);
          std::unique_lock lock(mutex);
          changed.wait_for(lock, HANG_BOUND + 30s, [&] { return released; });
          sink.write("\"a\":1234}", 9);
          return true;
        });
  });
  auto release_half_reply = [&] {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  };

  struct Case {
    std::string name;
    std::string method;
    bool half_reply;
    HttpError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"no reply to a GET", "GET", false, HttpError::Kind::Transport},
      {"no reply to a POST", "POST", false, HttpError::Kind::Transport},
      {"body cut off after its headers", "GET", true, HttpError::Kind::Body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilentServer silent;
    HttpRequest request;
    request.method = c.method;
    request.url = c.half_reply ? half_reply.url() + "/me" : silent.url("http");
    if (c.method == "POST") request.body = R"({"email":"a@b.c"})";
    request.limits.stall = 2s;
    auto outcome = run_bounded(request, [&] {
      if (c.half_reply) release_half_reply();
      silent.release();
    });
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error().kind, c.kind);
    EXPECT_EQ(outcome.result.error().text,
              "Operation stalled: nothing sent or received for 2 seconds");
    // Not ended by anything else, sooner.
    EXPECT_GE(outcome.took, 2s);
  }
  release_half_reply();
}

TEST(HttpLimits, ConnectionThatIsNeverMadeEndsAtTheConnectLimit) {
  // TCP connects but the TLS handshake never gets an answer: the connection is never made. The
  // stall limit is far off, so only the connect limit can end this in time.
  SilentServer silent;
  HttpRequest request;
  request.method = "GET";
  request.url = silent.url("https");
  request.limits.connect = 2s;
  request.limits.stall = 10min;
  auto outcome = run_bounded(request, [&] { silent.release(); });
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().kind, HttpError::Kind::Transport);
  // The client's own description of its time-out ("SSL connection timeout" and the like).
  EXPECT_NE(outcome.result.error().text.find("time"), std::string::npos)
      << outcome.result.error().text;
  EXPECT_EQ(outcome.result.error().text.find("stalled"), std::string::npos);
  EXPECT_GE(outcome.took, 2s - CURL_CLOCK_SLACK);
  EXPECT_EQ(silent.accepted(), 1);
}

TEST(HttpLimits, SlowButLiveReplyWithinTheLimitsIsWaitedForWhole) {
  // Headers after 1.2 s, then one byte every 0.8 s: well past the connect and stall limits in
  // all, but never silent for as long as the stall limit, and over well within the low-speed time
  // and the total limit.
  LoopbackServer trickle;
  constexpr std::size_t BYTES = 5;
  trickle.handle([](const httplib::Request&, httplib::Response& response) {
    std::this_thread::sleep_for(1200ms);
    response.set_content_provider(
        BYTES, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
          std::this_thread::sleep_for(800ms);
          sink.write(offset == 0 ? "[" : offset == BYTES - 1 ? "]" : " ", 1);
          return true;
        });
  });
  HttpRequest request;
  request.method = "POST";
  request.url = trickle.url() + "/ask";
  request.body = "{}";
  request.limits.connect = 800ms;
  request.limits.stall = 2s;
  auto outcome = run_bounded(request, [] {});
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().text;
  EXPECT_EQ(outcome.result->status, 200);
  EXPECT_EQ(outcome.result->body, "[   ]");
  EXPECT_GE(outcome.took, 5200ms);
}

TEST(HttpLimits, ReplyThatNeverEndsOrCrawlsEndsAtItsLimit) {
  // Header lines quick enough for the low-speed rule but never the last one (a send-code request,
  // which does not read its body, waits for its headers all the same); a body whose bytes come
  // slower than the low-speed rule allows; a fast body that never ends.
  const SilentServer::Trickle header_lines{"HTTP/1.1 200 OK\r\n", "X-Encore: 1\r\n"};
  std::atomic<bool> done{false};
  LoopbackServer bodies;
  bodies.handle([&](const httplib::Request& request, httplib::Response& response) {
    const bool crawl = request.path == "/crawl";
    response.set_chunked_content_provider(
        "application/json", [&done, crawl](size_t, httplib::DataSink& sink) {
          static const std::string block(16 * 1024, ' ');
          if (done) return false;
          if (crawl) std::this_thread::sleep_for(100ms);
          return crawl ? sink.write(" ", 1) : sink.write(block.data(), block.size());
        });
  });

  HttpLimits quick;
  quick.stall = 10min;
  quick.low_speed_bytes = 1000;
  quick.low_speed_time = 1s;
  quick.total = 10min;
  HttpLimits bounded = quick;
  bounded.low_speed_bytes = 1;
  bounded.total = 1500ms;

  struct Case {
    std::string name;
    bool header_lines;
    std::string path;
    bool keep_body;
    HttpLimits limits;
    HttpError::Kind kind;
    std::string text;  // how the client's description starts
    Clock::duration at_least;
  };
  const std::vector<Case> cases = {
      {"header lines for ever", true, "", true, bounded, HttpError::Kind::Transport,
       "Operation timed out after ", 1500ms},
      {"header lines for ever, body not read", true, "", false, bounded, HttpError::Kind::Transport,
       "Operation timed out after ", 1500ms},
      {"header lines below the low speed", true, "", true, quick, HttpError::Kind::Transport,
       "Operation too slow. Less than 1000 bytes/sec transferred the last 1 seconds", 1s},
      {"body below the low speed", false, "/crawl", true, quick, HttpError::Kind::Body,
       "Operation too slow. Less than 1000 bytes/sec transferred the last 1 seconds", 1s},
      {"endless fast body", false, "/flood", true, bounded, HttpError::Kind::Body,
       "Operation timed out after ", 1500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilentServer lines(header_lines);
    HttpRequest request;
    request.method = "POST";
    request.url = c.header_lines ? lines.url("http") : bodies.url() + c.path;
    request.body = "{}";
    request.keep_body = c.keep_body;
    request.max_body = std::numeric_limits<std::size_t>::max();
    request.limits = c.limits;
    auto outcome = run_bounded(request, [&] {
      done = true;
      lines.release();
    });
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error().kind, c.kind);
    EXPECT_EQ(outcome.result.error().text.rfind(c.text, 0), 0u) << outcome.result.error().text;
    EXPECT_GE(outcome.took, c.at_least - CURL_CLOCK_SLACK);
  }
  done = true;
}

TEST(HttpLimits, EndlessBodyOfAReplyThatIsNotReadEndsWithItsHeaders) {
  // Nothing of the body is wanted: the request is over once the headers are in, long before any
  // limit, and a failure status is still seen.
  std::atomic<bool> done{false};
  std::atomic<int> status{200};
  LoopbackServer flood;
  flood.handle([&](const httplib::Request&, httplib::Response& response) {
    response.status = status;
    response.set_chunked_content_provider("application/json",
                                          [&done](size_t, httplib::DataSink& sink) {
                                            static const std::string block(16 * 1024, 'x');
                                            return !done && sink.write(block.data(), block.size());
                                          });
  });
  HttpRequest request;
  request.method = "POST";
  request.url = flood.url() + "/api/auth/email-otp/send-verification-otp";
  request.body = "{}";
  request.keep_body = false;
  request.limits.total = 10min;
  auto outcome = run_bounded(request, [&] { done = true; });
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().text;
  EXPECT_EQ(outcome.result->status, 200);
  EXPECT_TRUE(outcome.result->body.empty());

  status = 503;
  outcome = run_bounded(request, [&] { done = true; });
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().kind, HttpError::Kind::Status);
  EXPECT_EQ(outcome.result.error().text, "http status: 503");
  done = true;
}

}  // namespace
}  // namespace brumeau::brain
