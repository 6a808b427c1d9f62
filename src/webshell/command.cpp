/*
 * Builds the texts that failed page commands are rejected with; missing_argument_text("open",
 * "path") gives "invalid args `path` for command `open`: command open missing required key path".
 */
#include "webshell/shell.h"

namespace brumeau::webshell {

std::string command_not_found_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(detail);
}

std::string missing_argument_text(std::string_view command, std::string_view key) {
  return invalid_argument_text(
      command, key,
      "command " + std::string(command) + " missing required key " + std::string(key));
}

}  // namespace brumeau::webshell
