#pragma once
// A loopback HTTP server playing the answer server: it records each request and answers through
// a handler the test sets. Its listening thread is joined when it goes.
#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brumeau::test {

struct RecordedRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<absent>") : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) != 0; }
};

class LoopbackServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  LoopbackServer() : LoopbackServer(std::make_unique<httplib::Server>(), "http") {}
  // An HTTPS server with the given certificate and key files.
  static std::unique_ptr<LoopbackServer> https(const std::string& cert, const std::string& key) {
    return std::unique_ptr<LoopbackServer>(new LoopbackServer(
        std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str()), "https"));
  }

 private:
  LoopbackServer(std::unique_ptr<httplib::Server> server, std::string scheme)
      : scheme_(std::move(scheme)), owned_(std::move(server)), server_(*owned_) {
    port_ = server_.bind_to_any_port("127.0.0.1");
    auto answer = [this](const httplib::Request& request, httplib::Response& response) {
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back({request.method, request.path, request.headers, request.body});
        handler = handler_;
      }
      if (handler) handler(request, response);
    };
    server_.Get(".*", answer);
    server_.Post(".*", answer);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The socket is bound already, so connections queue even before the loop runs; still, wait
    // (bounded) for the loop so that stop() below always finds it.
    for (int i = 0; i < 500 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 public:
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "http://127.0.0.1:<port>" (or https), without a final slash.
  std::string url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

  void handle(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  // Every request answers with this status, body and content type.
  void reply(int status, std::string body, std::string type = "application/json") {
    handle([=](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_content(body, type.c_str());
    });
  }
  std::vector<RecordedRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::string scheme_;
  std::unique_ptr<httplib::Server> owned_;
  httplib::Server& server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace brumeau::test
