#include "assistant/consent.h"

namespace brumeau {

ConsentSlot CONSENT_SLOT;
ConsentGrant CONSENT_GRANT;
std::atomic<std::uint64_t> QUESTIONS_HEARD{0};

namespace {

// Takes the parked sender out and sends it `answer`; the caller holds the slot's lock.
void send_locked(Consent answer) {
  std::optional<std::promise<Consent>> sender = std::move(CONSENT_SLOT.sender);
  CONSENT_SLOT.sender.reset();
  if (!sender) return;
  try {
    sender->set_value(answer);
  } catch (const std::future_error&) {
    // Its wait ran out: nobody is left to tell.
  }
}

}  // namespace

std::uint64_t hear_question() {
  std::lock_guard lock(CONSENT_SLOT.mutex);
  // Counted under the lock: a question about to park either sees the new number or is already
  // parked and is ended here.
  const std::uint64_t number = QUESTIONS_HEARD.fetch_add(1) + 1;
  send_locked(Consent::superseded);
  return number;
}

Consent ask_consent(std::uint64_t number, const std::function<void(bool asking)>& present,
                    std::chrono::milliseconds limit) {
  std::promise<Consent> sender;
  std::future<Consent> answer = sender.get_future();
  {
    std::lock_guard lock(CONSENT_SLOT.mutex);
    if (QUESTIONS_HEARD.load() != number) {
      present(false);
      return Consent::superseded;
    }
    // Only the newest question parks, so a sender still here is this question's own, left by a
    // wait that ran out.
    send_locked(Consent::superseded);
    CONSENT_SLOT.sender = std::move(sender);
    present(true);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (answer.wait_until(deadline) != std::future_status::ready) return Consent::refused;
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return Consent::superseded;  // the sender was dropped unanswered
  }
}

void answer_consent(Consent answer) {
  std::lock_guard lock(CONSENT_SLOT.mutex);
  send_locked(answer);
}

}  // namespace brumeau
