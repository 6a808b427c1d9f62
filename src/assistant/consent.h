#pragma once
// The user's consent to fill fields and press buttons: the slot where a waiting question parks the
// sender of its answer, the conversation for which filling is already allowed, and the count of
// questions heard, by which a new question ends the wait of the one before it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>

namespace brumeau {

// How long a question waits for "confirm" or "cancel".
inline constexpr std::chrono::milliseconds CONSENT_WAIT{45'000};

// What became of one ask for consent.
enum class Consent {
  granted,     // "confirm" within the wait
  refused,     // "cancel", the follow-up field closed, or no answer in time
  superseded,  // a newer question came: this one touches nothing and shows nothing more
};

struct ConsentSlot {
  std::mutex mutex;
  // At most one waiting sender, that of the newest question heard. The feedback listener takes it
  // out and sends granted for "confirm", refused for "cancel" or "close"; a newer question's
  // arrival takes it out and sends superseded.
  std::optional<std::promise<Consent>> sender;
};
extern ConsentSlot CONSENT_SLOT;

// The conversation whose fields the user has allowed to be filled; in memory only.
struct ConsentGrant {
  std::mutex mutex;
  std::optional<std::uint64_t> conversation;
};
extern ConsentGrant CONSENT_GRANT;

// Every typed or spoken question takes the next number when it is heard, before it runs.
extern std::atomic<std::uint64_t> QUESTIONS_HEARD;

// A new question is heard: it takes the next number, and a question waiting for consent ends at
// once as superseded. Returns the new question's number.
std::uint64_t hear_question();

// Asks question `number` for its consent and waits on the monotonic clock up to `limit`.
// `present(true)` shows the prompt that asks; it runs with the sender already parked, and under
// the slot's lock, so that a question heard later ends this wait and its own prompt comes after
// this one. When a newer question has been heard already, nothing is parked, `present(false)`
// shows what is to be shown without asking, and the result is superseded at once.
Consent ask_consent(std::uint64_t number, const std::function<void(bool asking)>& present,
                    std::chrono::milliseconds limit = CONSENT_WAIT);

// The feedback listener's half: takes the parked sender out, if any, and sends it `answer`. A
// sender whose wait has ended takes the answer without effect.
void answer_consent(Consent answer);
inline void answer_consent(bool yes) { answer_consent(yes ? Consent::granted : Consent::refused); }

}  // namespace brumeau
