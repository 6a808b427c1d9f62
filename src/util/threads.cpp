#include "util/threads.h"

#include <string>
#include <system_error>

#include "util/diag.h"

namespace brumeau {

namespace {

std::expected<std::thread, std::string> make_thread(std::string_view what,
                                                    std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& error) {
    return std::unexpected("cannot start the " + std::string(what) + " thread: " + error.what());
  }
}

}  // namespace

std::optional<std::thread> start_thread(std::string_view what, std::function<void()> body) {
  auto thread = make_thread(what, std::move(body));
  if (thread) return std::move(*thread);
  diag(thread.error());
  return std::nullopt;
}

std::expected<void, std::string> start_detached_or_explain(std::string_view what,
                                                           std::function<void()> body) {
  auto thread = make_thread(what, std::move(body));
  if (!thread) return std::unexpected(thread.error());
  thread->detach();
  return {};
}

bool start_detached(std::string_view what, std::function<void()> body) {
  auto thread = start_thread(what, std::move(body));
  if (!thread) return false;
  thread->detach();
  return true;
}

}  // namespace brumeau
