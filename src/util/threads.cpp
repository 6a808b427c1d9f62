#include "util/threads.h"

#include <cstdio>
#include <string>
#include <system_error>

namespace brumeau {

std::optional<std::thread> start_thread(std::string_view what, std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& error) {
    // One write, so that the line is not cut by other threads' output.
    const std::string line =
        "brumeau: cannot start the " + std::string(what) + " thread: " + error.what() + "\n";
    std::fputs(line.c_str(), stderr);
    return std::nullopt;
  }
}

bool start_detached(std::string_view what, std::function<void()> body) {
  auto thread = start_thread(what, std::move(body));
  if (!thread) return false;
  thread->detach();
  return true;
}

}  // namespace brumeau
