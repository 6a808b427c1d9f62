#pragma once
// A conversation history of any length, as conversations.json holds it: conversation i asks
// "Question i", and the last one is the most recently used.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "brain/history.h"

namespace brumeau::test {

inline std::string history_of(std::size_t count) {
  std::vector<brain::Conversation> list;
  list.reserve(count);
  const std::uint64_t start = 1'700'000'000'000;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t id = start + i * 1000;
    list.push_back({id, {{"Question " + std::to_string(i), "Réponse"}}, id + 10});
  }
  return brain::serialize_conversations(list);
}

}  // namespace brumeau::test
