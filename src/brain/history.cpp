#include "brain/history.h"

namespace brumeau::brain {

ConversationStore CONVERSATIONS;

std::uint64_t now_millis() { return 0; }
ConversationStore::ConversationStore(Clock clock) : clock_(std::move(clock)) {}
void ConversationStore::record_exchange(std::string_view, std::string_view) {}
void ConversationStore::current_conversation(const std::function<void(const Conversation*)>& read) {
  read(nullptr);
}
std::vector<RecentConversation> ConversationStore::list_recent_conversations() { return {}; }
std::optional<std::string> ConversationStore::reopen_conversation(std::uint64_t) { return {}; }
void ConversationStore::reset(Clock clock) { clock_ = std::move(clock); }
std::vector<Conversation>& ConversationStore::loaded() { return *list_; }

void record_exchange(std::string_view q, std::string_view a) {
  CONVERSATIONS.record_exchange(q, a);
}
void current_conversation(const std::function<void(const Conversation*)>& read) {
  CONVERSATIONS.current_conversation(read);
}
std::vector<RecentConversation> list_recent_conversations() {
  return CONVERSATIONS.list_recent_conversations();
}
std::optional<std::string> reopen_conversation(std::uint64_t id) {
  return CONVERSATIONS.reopen_conversation(id);
}
std::string conversation_title(const Conversation&) { return "…"; }
std::filesystem::path conversations_path() { return {}; }
std::string serialize_conversations(const std::vector<Conversation>&) { return "[]"; }
std::expected<void, std::string> save_conversations(const std::vector<Conversation>&) { return {}; }
std::expected<std::vector<Conversation>, std::string> parse_conversations(std::string_view) {
  return std::unexpected("not yet");
}

}  // namespace brumeau::brain
