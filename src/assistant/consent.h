#pragma once
// The user's consent to fill fields and press buttons, tied to what the user sees. A question that
// asks parks a wait; the wait can be answered only while its own row (the follow-up field with its
// confirm label) is on screen, and it ends at once when anything replaces or hides that row:
// another answer, another row, a new question, an opened prompt, the extension leaving the bus.
// Here too: the conversation for which filling is already allowed, and the count of questions
// heard.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "shell_bridge/bridge.h"

namespace brumeau {

// How long a shown row waits for "confirm" or "cancel"; its answer has as long to come on screen.
inline constexpr std::chrono::milliseconds CONSENT_WAIT{45'000};

// What became of one ask for consent.
enum class Consent {
  granted,     // "confirm" while its row was shown
  refused,     // "cancel", the field closed, or no answer in time while its row was shown
  superseded,  // its row never came, or went: this ask touches nothing and shows nothing more
};

struct ConsentLimits {
  std::chrono::milliseconds until_shown = CONSENT_WAIT;  // from the answer to its row on screen
  std::chrono::milliseconds answer = CONSENT_WAIT;       // from the row on screen to the answer
};

// One ask, parked while it waits.
struct ConsentWait {
  explicit ConsentWait(std::uint64_t number) : id(number) {}
  const std::uint64_t id;  // named by its answer, and by the follow-up row the page asks for
  bool shown = false;      // its row is on screen: from now on, and only now, it can be answered
  std::optional<Consent> outcome;
};

struct ConsentSlot {
  // Recursive: an answer shown while a wait is parked tells the bubble hook, on the same thread.
  std::recursive_mutex mutex;
  std::condition_variable_any changed;
  // At most one, that of the newest ask.
  std::shared_ptr<ConsentWait> wait;
};
extern ConsentSlot CONSENT_SLOT;

// The conversation whose fields the user has allowed to be filled, and the turn in which it was
// current then (the history's count of changes of the current conversation); in memory only.
struct ConsentGrant {
  std::mutex mutex;
  std::optional<std::uint64_t> conversation;
  std::uint64_t turn = 0;
};
extern ConsentGrant CONSENT_GRANT;

// Every typed or spoken question takes the next number when it is heard, before it runs.
extern std::atomic<std::uint64_t> QUESTIONS_HEARD;

// Connects consent to the screen: the request pump tells what the follow-up field shows, and the
// answer event tells what the bubble shows. Once, before the links start.
void tie_consent_to_screen();

// A new question is heard: it takes the next number, a parked wait ends at once, and the earlier
// answer's follow-up field is hidden. Returns the new question's number.
std::uint64_t hear_question();

// What an ask shows. `show` runs under the slot's lock, so that a question heard later ends this
// wait and its own events come after these: it gets the wait's id when it asks, nullopt when a
// newer question has come already and the answer is to be shown without asking. `after` runs once
// the lock is released, before the wait (the tray's refresh, which waits on the main thread).
struct ConsentPrompt {
  std::function<void(std::optional<std::uint64_t> consent)> show;
  std::function<void()> after;
};

// Asks question `number` for its consent and waits, on the monotonic clock, for its row to come
// on screen and then for the user's answer.
Consent ask_consent(std::uint64_t number, const ConsentPrompt& prompt, ConsentLimits limits = {});

// The feedback listener's half: a Feedback value for the row on screen. "confirm" grants,
// "cancel" and "close" refuse, "good" ends the wait without a word; only a wait whose row is shown
// hears them.
void consent_feedback(std::string_view value);
// The extension left the bus: a row it showed is gone with it.
void consent_shell_left();
// The page's web process died: the answer and the row it was to show, or showed, are gone with
// it; a parked wait ends without a word and its field is hidden. Any thread.
void consent_page_lost();
// The ghost was hidden (false) or shown again (true) from the tray. While it is hidden no ask is
// put to the user: a parked wait ends without a word, its field is hidden, and no confirm label
// goes out. Any thread.
void consent_ghost_visible(bool visible);

// For the pump and the answer event, and their tests; tie_consent_to_screen installs them.
bool consent_may_ask(std::optional<std::uint64_t> consent);
// An answer (`error` false) or an error takes the bubble. An error says its text over an answer
// already under its row and leaves both; before the row it stands where the row was to come.
void consent_bubble_taken(std::optional<std::uint64_t> consent, bool error = false);
void consent_follow_up_sent(const BridgeRequest& request, bool delivered);

// What the parked wait is, for tests: its id and whether its row is shown.
struct ConsentState {
  std::uint64_t id;
  bool shown;
};
std::optional<ConsentState> parked_consent();
// Ends any parked wait as superseded and forgets the grant, for tests.
void reset_consent();

}  // namespace brumeau
