#pragma once
// Requests to the desktop-shell extension, posted from anywhere and sent one at a time, in posting
// order, by the request pump. Posting never blocks and never touches D-Bus.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "shell_bridge/link.h"

namespace brumeau {

struct OpenPrompt {
  std::string placeholder;
  std::string prompt_id;
  bool operator==(const OpenPrompt&) const = default;
};
struct Place {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Place&) const = default;
};
struct FollowUpTarget {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::string label;
  // The consent that the label asks for, as the answer named it; a confirm label is shown only
  // while that consent waits.
  std::optional<std::uint64_t> consent;
  bool operator==(const FollowUpTarget&) const = default;
};
// Without a target the pump hides the follow-up field.
struct FollowUp {
  std::optional<FollowUpTarget> target;
  bool operator==(const FollowUp&) const = default;
};
using BridgeRequest = std::variant<OpenPrompt, Place, FollowUp>;

// Unbounded FIFO, many senders, one receiver. The receiving end sits behind `receiver`, which the
// pump holds for its whole run.
class BridgeChannel {
 public:
  void send(BridgeRequest request);
  // Waits for the next request; nullopt only when `stop` is triggered. Call with `receiver` held.
  std::optional<BridgeRequest> receive(std::stop_token stop = {});
  // How many requests wait (for tests).
  std::size_t pending();

  std::mutex receiver;

 private:
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<BridgeRequest> queue_;
};

extern BridgeChannel BRIDGE_CHANNEL;

// Posts `request`; never blocks.
void send_bridge_request(BridgeRequest request);
// Posts an OpenPrompt with copies of both texts.
void queue_open_prompt(std::string_view placeholder, std::string_view prompt_id);

// What the follow-up field shows decides what a "confirm" may answer, so whoever ties consents to
// it hears of every row the pump shows or hides. Until one is set, rows show as asked.
struct FollowUpWatch {
  // Before a confirm label goes out: whether the consent it names still waits. When not, the row
  // is shown without its label.
  bool (*may_ask)(std::optional<std::uint64_t> consent) = nullptr;
  // After each FollowUp, HideFollowUp or OpenPrompt call, with the request as sent and whether the
  // extension took it.
  void (*sent)(const BridgeRequest& request, bool delivered) = nullptr;
};
void set_follow_up_watch(FollowUpWatch watch);

// The request pump, a ShellListener: sends each request as its D-Bus call; the first failed call
// loses its request and ends the pump with the error.
dbus::Result<void> pump_bridge_requests(webshell::Shell& shell, ShellProxy proxy);
// The same with each call's time-out given (SHELL_CALL_TIMEOUT above).
dbus::Result<void> pump_bridge_requests_within(webshell::Shell& shell, ShellProxy proxy,
                                               std::chrono::milliseconds timeout);

}  // namespace brumeau
