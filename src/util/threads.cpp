/*
 * Starts threads named after their purpose, and turns a thread the system cannot make into text
 * instead of an exception. make_thread is the shared core: it wraps the body so the new thread
 * names itself first, and it catches std::system_error. start_thread reports that text through
 * diag and returns a joinable thread; start_detached builds on it and then detaches.
 * start_detached_or_explain also detaches, but hands the text back unreported.
 */
#include "util/threads.h"

#include <pthread.h>

#include <string>
#include <system_error>

#include "util/diag.h"

namespace brumeau {

namespace {

std::expected<std::thread, std::string> make_thread(std::string_view what,
                                                    std::function<void()> body) {
  try {
    // Named before the body runs, so that whoever looks sees the name from the start.
    return std::thread([name = std::string(what), body = std::move(body)] {
      name_this_thread(name);
      body();
    });
  } catch (const std::system_error& error) {
    // std::thread's constructor throws std::system_error when the thread cannot be created, and
    // its what() becomes the reason after the colon.
    return std::unexpected("cannot start the " + std::string(what) + " thread: " + error.what());
  }
}

}  // namespace

void name_this_thread(std::string_view name) {
  // The system refuses a longer name outright rather than cutting it.
  const std::string kept(name.substr(0, THREAD_NAME_LIMIT));
  (void)pthread_setname_np(pthread_self(), kept.c_str());
}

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
