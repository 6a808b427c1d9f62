#include "assistant/consent.h"

#include <variant>

#include "answer.h"

namespace brumeau {

ConsentSlot CONSENT_SLOT;
ConsentGrant CONSENT_GRANT;
std::atomic<std::uint64_t> QUESTIONS_HEARD{0};

namespace {

// Each ask takes the next id; 0 is never one.
std::atomic<std::uint64_t> CONSENTS_ASKED{0};

// Whether the ghost is on screen, as the tray last set it; under the slot's lock.
bool GHOST_VISIBLE = true;

void hide_follow_up() { send_bridge_request(FollowUp{}); }

// Ends the parked wait with `outcome`; the caller holds the slot's lock. A row still on screen
// that nothing waits on any more is hidden when `hide` says it may still be there.
void end_wait_locked(Consent outcome, bool hide) {
  std::shared_ptr<ConsentWait> wait = std::move(CONSENT_SLOT.wait);
  CONSENT_SLOT.wait.reset();
  if (!wait) return;
  if (hide && wait->shown) hide_follow_up();
  wait->outcome = outcome;
  CONSENT_SLOT.changed.notify_all();
}

bool shown_locked() { return CONSENT_SLOT.wait && CONSENT_SLOT.wait->shown; }

}  // namespace

void consent_follow_up_sent(const BridgeRequest& request, bool delivered) {
  std::lock_guard lock(CONSENT_SLOT.mutex);
  const auto& wait = CONSENT_SLOT.wait;
  const auto* follow_up = std::get_if<FollowUp>(&request);
  const bool asks = follow_up != nullptr && follow_up->target && !follow_up->target->label.empty();
  if (asks && wait && follow_up->target->consent == wait->id) {
    if (!delivered) {
      // Its row is lost with the call: it will never be on screen.
      end_wait_locked(Consent::superseded, false);
      return;
    }
    if (!wait->shown) {
      wait->shown = true;
      CONSENT_SLOT.changed.notify_all();
    }
    return;
  }
  // Any other row, a hidden field or an opened prompt stands where the shown row stood; after a
  // failed call what the extension shows is unknown, so the row counts as gone too. A prompt may
  // leave the field beside it: it is hidden then.
  if (shown_locked())
    end_wait_locked(Consent::superseded, std::holds_alternative<OpenPrompt>(request));
  // A confirm label whose wait ended while its call was under way.
  if (asks && delivered) hide_follow_up();
}

void tie_consent_to_screen() {
  set_follow_up_watch(FollowUpWatch{&consent_may_ask, &consent_follow_up_sent});
  set_bubble_hook(&consent_bubble_taken);
}

std::uint64_t hear_question() {
  std::lock_guard lock(CONSENT_SLOT.mutex);
  // Counted under the lock: a question about to park either sees the new number or is already
  // parked and is ended here.
  const std::uint64_t number = QUESTIONS_HEARD.fetch_add(1) + 1;
  end_wait_locked(Consent::superseded, false);
  // The earlier answer's field would stand under the new question's thinking, its buttons
  // answering nothing or the wrong question.
  hide_follow_up();
  return number;
}

Consent ask_consent(std::uint64_t number, const ConsentPrompt& prompt, ConsentLimits limits) {
  std::unique_lock lock(CONSENT_SLOT.mutex);
  // A newer question has come, or the ghost is hidden: nobody is asked and nothing is touched.
  if (QUESTIONS_HEARD.load() != number || !GHOST_VISIBLE) {
    prompt.show(std::nullopt);
    lock.unlock();
    if (prompt.after) prompt.after();
    return Consent::superseded;
  }
  // Only the newest question asks, one ask at a time: a wait still here is gone from the screen.
  end_wait_locked(Consent::superseded, true);
  auto wait = std::make_shared<ConsentWait>(CONSENTS_ASKED.fetch_add(1) + 1);
  CONSENT_SLOT.wait = wait;
  prompt.show(wait->id);
  lock.unlock();
  if (prompt.after) prompt.after();
  lock.lock();

  // First the row must come on screen; then the user gets the whole wait with it in front of
  // them. A wait that is no longer parked always has its outcome, so one that runs out is ended
  // here: a row that never came asked nobody, one left unanswered is refused and hidden.
  const auto shown_or_ended = [&] { return wait->outcome || wait->shown; };
  if (!CONSENT_SLOT.changed.wait_for(lock, limits.until_shown, shown_or_ended))
    end_wait_locked(Consent::superseded, false);
  if (!CONSENT_SLOT.changed.wait_for(lock, limits.answer,
                                     [&] { return wait->outcome.has_value(); }))
    end_wait_locked(Consent::refused, true);
  return *wait->outcome;
}

void consent_feedback(std::string_view value) {
  std::lock_guard lock(CONSENT_SLOT.mutex);
  if (!shown_locked()) return;
  if (value == "confirm") {
    end_wait_locked(Consent::granted, true);
  } else if (value == "cancel") {
    end_wait_locked(Consent::refused, true);
  } else if (value == "close") {
    end_wait_locked(Consent::refused, false);  // the field is closed already
  } else if (value == "good") {
    // A thank-you is no answer to the row, but the user has moved on from it.
    end_wait_locked(Consent::superseded, true);
  }
}

void consent_shell_left() {
  std::lock_guard lock(CONSENT_SLOT.mutex);
  if (shown_locked()) end_wait_locked(Consent::superseded, false);
}

void consent_page_lost() {
  std::lock_guard lock(CONSENT_SLOT.mutex);
  end_wait_locked(Consent::superseded, true);
}

void consent_ghost_visible(bool visible) {
  std::lock_guard lock(CONSENT_SLOT.mutex);
  GHOST_VISIBLE = visible;
  // A row without its ghost and bubble asks about nothing the user can see.
  if (!visible) end_wait_locked(Consent::superseded, true);
}

bool consent_may_ask(std::optional<std::uint64_t> consent) {
  std::lock_guard lock(CONSENT_SLOT.mutex);
  return GHOST_VISIBLE && consent && CONSENT_SLOT.wait && CONSENT_SLOT.wait->id == *consent;
}

void consent_bubble_taken(std::optional<std::uint64_t> consent, bool error) {
  std::lock_guard lock(CONSENT_SLOT.mutex);
  if (!CONSENT_SLOT.wait || consent == CONSENT_SLOT.wait->id) return;
  if (error && CONSENT_SLOT.wait->shown) return;
  // Another text takes the bubble: the row, shown or about to be, would stand under it.
  end_wait_locked(Consent::superseded, true);
}

std::optional<ConsentState> parked_consent() {
  std::lock_guard lock(CONSENT_SLOT.mutex);
  if (!CONSENT_SLOT.wait) return std::nullopt;
  return ConsentState{CONSENT_SLOT.wait->id, CONSENT_SLOT.wait->shown};
}

void reset_consent() {
  {
    std::lock_guard lock(CONSENT_SLOT.mutex);
    end_wait_locked(Consent::superseded, false);
    GHOST_VISIBLE = true;
  }
  std::lock_guard lock(CONSENT_GRANT.mutex);
  CONSENT_GRANT.conversation.reset();
  CONSENT_GRANT.turn = 0;
}

}  // namespace brumeau
