#pragma once
// The user's consent to fill fields and press buttons: the slot where a waiting question parks the
// sender of its yes/no answer, and the conversation for which filling is already allowed.
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>

namespace brumeau {

// How long a question waits for "confirm" or "cancel".
inline constexpr std::chrono::milliseconds CONSENT_WAIT{45'000};

struct ConsentSlot {
  std::mutex mutex;
  // At most one waiting sender; replacing it breaks the older wait (its future sees a broken
  // promise). The feedback listener takes it out and sets true for "confirm", false for "cancel".
  std::optional<std::promise<bool>> sender;
};
extern ConsentSlot CONSENT_SLOT;

// The conversation whose fields the user has allowed to be filled; in memory only.
struct ConsentGrant {
  std::mutex mutex;
  std::optional<std::uint64_t> conversation;
};
extern ConsentGrant CONSENT_GRANT;

// Parks a fresh sender in CONSENT_SLOT (ending an older wait at once with false) and waits on the
// monotonic clock: true only when "confirm" came within `limit`.
bool wait_for_consent(std::chrono::milliseconds limit = CONSENT_WAIT);

// The feedback listener's half: takes the parked sender out, if any, and sends it `yes`. A sender
// whose wait has ended takes the answer without effect.
void answer_consent(bool yes);

}  // namespace brumeau
