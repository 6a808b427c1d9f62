// The conversation store: which conversation an exchange belongs to, the recent list and
// reopening, over the history file that it reads once and writes after each change.
#include "brain/history.h"

#include <algorithm>
#include <ctime>
#include <iterator>

#include "util/diag.h"

namespace brumeau::brain {

ConversationStore CONVERSATIONS;

// Seconds and nanoseconds become milliseconds: 12 s and 500 000 000 ns give 12500. A clock before
// 1970 gives 0 instead of wrapping the unsigned result.
std::uint64_t now_millis() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

namespace {

// With the 300000 ms idle limit and last = 1000, a now of 300999 is still current and a now of
// 301000 is not.
bool is_current(const Conversation& conversation, std::uint64_t now) {
  // Unsigned wrap-around: a `last` in the future (clock set back) gives a huge difference.
  return now - conversation.last < CONVERSATION_IDLE_MS;
}

}  // namespace

ConversationStore::ConversationStore(Clock clock, std::size_t max_file_bytes)
    : clock_(std::move(clock)), max_file_bytes_(max_file_bytes) {}

// The file is read only at the first use after construction or reset. Whether it was unreadable,
// and why, is kept so the first save can set it aside.
std::vector<Conversation>& ConversationStore::loaded() {
  if (!list_) {
    LoadedHistory file = load_history(max_file_bytes_);
    list_ = std::move(file.list);
    keep_unreadable_ = file.unreadable;
    unreadable_cause_ = std::move(file.cause);
  }
  return *list_;
}

void ConversationStore::save(const std::vector<Conversation>& list) {
  const std::string bytes = serialize_conversations(list);
  // Stays empty unless the unreadable file was set aside; the rights reported then are passed on
  // to save_history.
  std::optional<mode_t> rights;
  // A save that will be refused replaces nothing, so there is nothing to set aside yet.
  if (keep_unreadable_ && bytes.size() <= max_file_bytes_) {
    // The user's last conversations may be in there: never replace what could not be kept.
    auto kept = keep_unreadable_history();
    if (!kept) {
      // Said once only. keep_unreadable_ stays true, so each later save tries the set-aside again
      // and returns silently while it fails.
      if (!told_not_kept_) {
        diag("conversation history " + unreadable_cause_ + " and not set aside (" + kept.error() +
             "): it is not replaced");
      }
      told_not_kept_ = true;
      return;
    }
    if (kept->kept) {
      diag("conversation history " + unreadable_cause_ + ", set aside as " +
           unreadable_history_path().string());
    }
    rights = kept->rights;
    // Set aside once; later saves write the file directly.
    keep_unreadable_ = false;
  }
  (void)save_history(bytes, max_file_bytes_, rights);
}

void ConversationStore::record_exchange(std::string_view question, std::string_view answer) {
  std::lock_guard lock(mutex_);
  auto& list = loaded();
  Conversation* target = nullptr;
  // Only the last conversation can be current, because the list is kept least recently used first.
  if (!list.empty() && is_current(list.back(), clock_())) target = &list.back();
  if (target == nullptr) {
    // Starting a conversation is a new turn.
    ++turn_;
    // The id is the creation time. last is 0 only until the stamp below.
    list.push_back(Conversation{clock_(), {}, 0});
    // Past 3 conversations, the least recently used at the front are erased. target is taken from
    // back() after the erase, so the erase cannot leave it dangling.
    if (list.size() > MAX_CONVERSATIONS)
      list.erase(list.begin(),
                 list.begin() + static_cast<std::ptrdiff_t>(list.size() - MAX_CONVERSATIONS));
    target = &list.back();
  }
  // Trimmed after the push: the 51st exchange erases the second one, leaving 50 with the opening
  // one still first.
  target->exchanges.push_back(Exchange{std::string(question), std::string(answer)});
  // Keep the opening exchange, which gives the conversation its title, and the newest ones.
  if (target->exchanges.size() > MAX_EXCHANGES)
    target->exchanges.erase(target->exchanges.begin() + 1);
  // Stamped after the push, so the five idle minutes count from this exchange.
  target->last = clock_();
  // The whole list is written each time, under the lock.
  save(list);
}

void ConversationStore::current_conversation(const std::function<void(const Conversation*)>& read) {
  // Same lock and same current rule; the turn is dropped.
  current_conversation_turn([&](const Conversation* current, std::uint64_t) { read(current); });
}

void ConversationStore::current_conversation_turn(
    const std::function<void(const Conversation*, std::uint64_t turn)>& read) {
  std::lock_guard lock(mutex_);
  auto& list = loaded();
  const Conversation* current = nullptr;
  if (!list.empty() && is_current(list.back(), clock_())) current = &list.back();
  // current points into the list and is only valid during this call.
  read(current, turn_);
}

std::vector<RecentConversation> ConversationStore::list_recent_conversations() {
  std::lock_guard lock(mutex_);
  auto& list = loaded();
  std::vector<RecentConversation> recent;
  recent.reserve(list.size());
  // Walks backwards because the list is stored least recently used first.
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    recent.push_back(RecentConversation{it->id, conversation_title(*it)});
  return recent;
}

std::optional<std::string> ConversationStore::reopen_conversation(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto& list = loaded();
  auto found =
      std::find_if(list.begin(), list.end(), [id](const Conversation& c) { return c.id == id; });
  if (found == list.end()) return std::nullopt;
  // Reopening the conversation that is current already leaves it current.
  const bool was_current = std::next(found) == list.end() && is_current(*found, clock_());
  if (!was_current) ++turn_;
  // Taken out and appended, so it becomes last and therefore current; its fresh last keeps it
  // current for five minutes.
  Conversation conversation = std::move(*found);
  list.erase(found);
  conversation.last = clock_();
  std::optional<std::string> answer;
  // A conversation without exchanges still moves and saves, but gives nullopt, as an unknown id
  // does.
  if (!conversation.exchanges.empty()) answer = conversation.exchanges.back().answer;
  list.push_back(std::move(conversation));
  save(list);
  return answer;
}

// Clears the loaded list, the set-aside flags and the clock. turn_ and unreadable_cause_ are left
// as they are.
void ConversationStore::reset(Clock clock) {
  std::lock_guard lock(mutex_);
  list_.reset();
  keep_unreadable_ = false;
  told_not_kept_ = false;
  clock_ = std::move(clock);
}

void record_exchange(std::string_view question, std::string_view answer) {
  CONVERSATIONS.record_exchange(question, answer);
}
void current_conversation(const std::function<void(const Conversation*)>& read) {
  CONVERSATIONS.current_conversation(read);
}
void current_conversation_turn(
    const std::function<void(const Conversation*, std::uint64_t turn)>& read) {
  CONVERSATIONS.current_conversation_turn(read);
}
std::vector<RecentConversation> list_recent_conversations() {
  return CONVERSATIONS.list_recent_conversations();
}
std::optional<std::string> reopen_conversation(std::uint64_t id) {
  return CONVERSATIONS.reopen_conversation(id);
}

// Cuts at the lead byte of the 41st character, so a multi-byte character is never split. 45
// one-byte characters give the first 40 plus "…", and exactly 40 give the question unchanged.
std::string conversation_title(const Conversation& conversation) {
  constexpr std::size_t TITLE_CHARS = 40;
  if (conversation.exchanges.empty()) return "…";
  const std::string& question = conversation.exchanges.front().question;
  // Count Unicode scalar values by their UTF-8 lead bytes.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < question.size(); ++i) {
    // Continuation bytes, 10xxxxxx, belong to the character already counted.
    if ((static_cast<unsigned char>(question[i]) & 0xC0) == 0x80) continue;
    if (chars == TITLE_CHARS) return question.substr(0, i) + "…";
    ++chars;
  }
  return question;
}

}  // namespace brumeau::brain
