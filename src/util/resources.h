#pragma once
// Files embedded in the program at build time (the overlay page and the accessibility script).
#include <optional>
#include <string>
#include <string_view>

namespace brumeau {

// The bytes of an embedded file, e.g. "/org/corvane/brumeau/page/index.html" or
// "/org/corvane/brumeau/agent/accessibility.py"; nullopt when there is none.
std::optional<std::string> embedded_file(std::string_view path);

inline constexpr std::string_view PAGE_RESOURCE_PREFIX = "/org/corvane/brumeau/page";
inline constexpr std::string_view AGENT_SCRIPT_RESOURCE =
    "/org/corvane/brumeau/agent/accessibility.py";

}  // namespace brumeau
