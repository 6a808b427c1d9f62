#pragma once
// JSON text as the program writes it: to the page, to the answer server and to `claude`, and in
// the history file.
#include <nlohmann/json.hpp>
#include <string>

namespace brumeau {

// Compact, with no white space; characters beyond ASCII as they stand, control characters
// escaped, and a byte that is not valid UTF-8 replaced by U+FFFD rather than thrown on. For
// nlohmann::json and nlohmann::ordered_json alike.
template <class Json>
std::string compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace brumeau
