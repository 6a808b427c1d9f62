#pragma once
// The conversation history: the last few conversations with the assistant, kept in one
// process-wide store and in the file conversations.json under the data folder.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brain/conversation.h"
// The store's users read and write its file with these too.
#include "brain/history_file.h"
#include "brain/history_reader.h"

namespace brumeau::brain {

// Milliseconds since the Unix epoch from the real-time clock; 0 before 1970.
using Clock = std::function<std::uint64_t()>;
std::uint64_t now_millis();

// How long after its last exchange a conversation stays current.
inline constexpr std::uint64_t CONVERSATION_IDLE_MS = 300'000;
inline constexpr std::size_t MAX_CONVERSATIONS = 3;
inline constexpr std::size_t MAX_EXCHANGES = 50;

// The store: a list of conversations in order of use (least recently used first), loaded from
// conversations_path() at its first use and saved whole after each change. Every operation holds
// the lock for its whole run, the first load and the save included.
class ConversationStore {
 public:
  // `max_file_bytes`: the largest history file read, and so the largest one written.
  explicit ConversationStore(Clock clock = now_millis,
                             std::size_t max_file_bytes = MAX_HISTORY_BYTES);

  // Adds the exchange to the current conversation, or to a new one, and saves.
  void record_exchange(std::string_view question, std::string_view answer);
  // Calls `read` under the lock with the current conversation (the last one, while now - last is
  // below five minutes), or with nullptr. `read` must not call back into the store.
  void current_conversation(const std::function<void(const Conversation*)>& read);
  // The same, with the current conversation's turn: a count that grows each time another
  // conversation becomes the current one (one started, or one reopened that was not current), so
  // that what was allowed for a conversation ends when the user leaves it, also when it comes back.
  void current_conversation_turn(
      const std::function<void(const Conversation*, std::uint64_t turn)>& read);
  // Most recently used first.
  std::vector<RecentConversation> list_recent_conversations();
  // Moves the conversation to the end, stamps it and saves; gives the answer of its last exchange.
  // An unknown id changes nothing.
  std::optional<std::string> reopen_conversation(std::uint64_t id);

  // For tests of other modules: forget the loaded list (the next use reads the file again) and
  // take another clock.
  void reset(Clock clock = now_millis);

 private:
  std::vector<Conversation>& loaded();               // lock held
  void save(const std::vector<Conversation>& list);  // lock held
  std::mutex mutex_;
  Clock clock_;
  std::size_t max_file_bytes_;
  std::optional<std::vector<Conversation>> list_;
  std::uint64_t turn_ = 0;
  // The file stood there but could not be read or parsed: it is kept aside before the first save
  // replaces it.
  bool keep_unreadable_ = false;
  std::string unreadable_cause_;
  // That it could not be kept aside, and that the saves wait, has been said.
  bool told_not_kept_ = false;
};

// The process-wide store.
extern ConversationStore CONVERSATIONS;

// The operations on CONVERSATIONS.
void record_exchange(std::string_view question, std::string_view answer);
void current_conversation(const std::function<void(const Conversation*)>& read);
void current_conversation_turn(
    const std::function<void(const Conversation*, std::uint64_t turn)>& read);
std::vector<RecentConversation> list_recent_conversations();
std::optional<std::string> reopen_conversation(std::uint64_t id);

// The first question's first 40 characters, with "…" when it is longer; "…" without exchanges.
std::string conversation_title(const Conversation& conversation);

}  // namespace brumeau::brain
