#include "shell_bridge/bridge.h"

namespace brumeau {

BridgeChannel BRIDGE_CHANNEL;

void BridgeChannel::send(BridgeRequest request) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(request));
  }
  ready_.notify_one();
}

std::optional<BridgeRequest> BridgeChannel::receive(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait(lock, stop, [&] { return !queue_.empty(); })) return std::nullopt;
  BridgeRequest request = std::move(queue_.front());
  queue_.pop_front();
  return request;
}

std::size_t BridgeChannel::pending() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void send_bridge_request(BridgeRequest request) { BRIDGE_CHANNEL.send(std::move(request)); }

void queue_open_prompt(std::string_view placeholder, std::string_view prompt_id) {
  send_bridge_request(OpenPrompt{std::string(placeholder), std::string(prompt_id)});
}

namespace {

struct Sender {
  const ShellProxy& proxy;
  std::chrono::milliseconds timeout;
  dbus::Result<void> operator()(const OpenPrompt& r) const {
    return proxy.call_void(
        "OpenPrompt", g_variant_new("(ss)", r.placeholder.c_str(), r.prompt_id.c_str()), timeout);
  }
  dbus::Result<void> operator()(const Place& r) const {
    return proxy.call_void("Place", g_variant_new("(ii)", r.x, r.y), timeout);
  }
  dbus::Result<void> operator()(const FollowUp& r) const {
    if (!r.target) return proxy.call_void("HideFollowUp", nullptr, timeout);
    return proxy.call_void(
        "FollowUp", g_variant_new("(iis)", r.target->x, r.target->y, r.target->label.c_str()),
        timeout);
  }
};

}  // namespace

dbus::Result<void> pump_bridge_requests(webshell::Shell& shell, ShellProxy proxy) {
  return pump_bridge_requests_within(shell, std::move(proxy), SHELL_CALL_TIMEOUT);
}

dbus::Result<void> pump_bridge_requests_within(webshell::Shell&, ShellProxy proxy,
                                               std::chrono::milliseconds timeout) {
  std::lock_guard receiver(BRIDGE_CHANNEL.receiver);
  for (;;) {
    auto request = BRIDGE_CHANNEL.receive(proxy.stop_token());
    if (!request) return {};
    // A failed call loses its request: it is not put back.
    auto sent = std::visit(Sender{proxy, timeout}, *request);
    if (!sent) return sent;
  }
}

}  // namespace brumeau
