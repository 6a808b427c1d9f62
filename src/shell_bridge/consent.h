#pragma once
// Where a question waiting for the user's consent parks the sender of its yes/no answer.
#include <future>
#include <mutex>
#include <optional>

namespace brumeau {

struct ConsentSlot {
  std::mutex mutex;
  // At most one waiting sender; replacing it breaks the older wait (its future sees a broken
  // promise). The feedback listener takes it out and sets true for "confirm", false for "cancel".
  std::optional<std::promise<bool>> sender;
};
extern ConsentSlot CONSENT_SLOT;

}  // namespace brumeau
