/*
 * Implements the request channel and the pump that drains it. Any thread appends to the shared
 * BRIDGE_CHANNEL under its mutex and wakes the one receiver. The pump holds `receiver` for its
 * whole run and takes requests in posting order. It blanks confirm labels whose consent no longer
 * waits, then sends each request as its D-Bus call through Sender. It reports every non-Place
 * outcome to the watch, and ends at the first failed call or when the proxy's stop token fires.
 */
#include "shell_bridge/bridge.h"

#include <atomic>

namespace brumeau {

BridgeChannel BRIDGE_CHANNEL;

void BridgeChannel::send(BridgeRequest request) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(request));
  }
  // Notifying after the lock is released keeps the woken receiver from blocking on mutex_ straight
  // away.
  ready_.notify_one();
}

std::optional<BridgeRequest> BridgeChannel::receive(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // This wait overload returns the predicate's value, so nullopt comes only when stop fires with
  // the queue empty; a request already queued is still handed out.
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

// Set once at start, before the pump runs; read by the pump.
std::atomic<bool (*)(std::optional<std::uint64_t>)> MAY_ASK{nullptr};
// Both hooks stay null until set_follow_up_watch, and the pump skips a null hook.
std::atomic<void (*)(const BridgeRequest&, bool)> SENT{nullptr};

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
    // A FollowUp without a target becomes HideFollowUp with an empty body.
    if (!r.target) return proxy.call_void("HideFollowUp", nullptr, timeout);
    return proxy.call_void(
        "FollowUp", g_variant_new("(iis)", r.target->x, r.target->y, r.target->label.c_str()),
        timeout);
  }
};

}  // namespace

void set_follow_up_watch(FollowUpWatch watch) {
  MAY_ASK.store(watch.may_ask);
  SENT.store(watch.sent);
}

dbus::Result<void> pump_bridge_requests(webshell::Shell& shell, ShellProxy proxy) {
  return pump_bridge_requests_within(shell, std::move(proxy), SHELL_CALL_TIMEOUT);
}

dbus::Result<void> pump_bridge_requests_within(webshell::Shell&, ShellProxy proxy,
                                               std::chrono::milliseconds timeout) {
  // A second pump blocks here until the first returns, so only one ever drains the queue.
  std::lock_guard receiver(BRIDGE_CHANNEL.receiver);
  for (;;) {
    auto request = BRIDGE_CHANNEL.receive(proxy.stop_token());
    if (!request) return {};
    auto* follow_up = std::get_if<FollowUp>(&*request);
    // Only a labelled row is checked: if consent 7 no longer waits, the label is cleared and the
    // row still goes out at its x and y.
    if (follow_up != nullptr && follow_up->target && !follow_up->target->label.empty()) {
      // A confirm button that nothing waits on would answer nothing, or the wrong question.
      if (auto may_ask = MAY_ASK.load(); may_ask && !may_ask(follow_up->target->consent))
        follow_up->target->label.clear();
    }
    // A failed call loses its request: it is not put back.
    auto sent = std::visit(Sender{proxy, timeout}, *request);
    // The watch hears of every call except Place, and it hears before a failure ends the pump.
    if (!std::holds_alternative<Place>(*request)) {
      if (auto told = SENT.load()) told(*request, sent.has_value());
    }
    if (!sent) return sent;
  }
}

}  // namespace brumeau
