#pragma once
// What the history holds: conversations of question-and-answer exchanges.
#include <cstdint>
#include <string>
#include <vector>

namespace brumeau::brain {

// One question and its answer, stored unchanged.
struct Exchange {
  std::string question;
  std::string answer;
  bool operator==(const Exchange&) const = default;
};

struct Conversation {
  std::uint64_t id = 0;  // Unix milliseconds at creation; tray item "conv:<id>" and consent key
  std::vector<Exchange> exchanges;  // oldest first, at most 50 once recorded to
  std::uint64_t last = 0;           // Unix milliseconds of the last exchange or reopening
  bool operator==(const Conversation&) const = default;
};

struct RecentConversation {
  std::uint64_t id = 0;
  std::string title;
  bool operator==(const RecentConversation&) const = default;
};

}  // namespace brumeau::brain
