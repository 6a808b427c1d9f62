#include "assistant/consent.h"

namespace brumeau {

ConsentSlot CONSENT_SLOT;
ConsentGrant CONSENT_GRANT;

bool wait_for_consent(std::chrono::milliseconds limit) {
  std::promise<bool> sender;
  std::future<bool> answer = sender.get_future();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::lock_guard lock(CONSENT_SLOT.mutex);
    // Dropping an older sender breaks its promise: that wait returns false at once.
    CONSENT_SLOT.sender = std::move(sender);
  }
  if (answer.wait_until(deadline) != std::future_status::ready) return false;
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return false;  // a newer wait took the slot
  }
}

void answer_consent(bool yes) {
  std::lock_guard lock(CONSENT_SLOT.mutex);
  std::optional<std::promise<bool>> sender = std::move(CONSENT_SLOT.sender);
  CONSENT_SLOT.sender.reset();
  if (!sender) return;
  try {
    sender->set_value(yes);
  } catch (const std::future_error&) {
    // Nobody is left to tell.
  }
}

}  // namespace brumeau
