#pragma once
// The strict reader of the history file.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "brain/conversation.h"

namespace brumeau::brain {

// The conversations of the file's bytes, in file order, or the reader's error.
std::expected<std::vector<Conversation>, std::string> parse_conversations(std::string_view bytes);

}  // namespace brumeau::brain
