#pragma once
// Work off the calling thread. A thread the system cannot make (its limit on threads or on
// memory) is reported the same way everywhere: one line on standard error, "brumeau: cannot start
// the <what> thread: <reason>", and the caller goes on without it, unless the program cannot
// work without that thread: then it is the panic's one line, with the same text.
//
// `what` also names the thread for the system (`top -H`, /proc/<pid>/task/<tid>/comm), which
// keeps 15 bytes of a name: a longer one loses its end.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace brumeau {

// The most of a thread's name that the system keeps.
inline constexpr std::size_t THREAD_NAME_LIMIT = 15;

// Runs `body` on a new thread that the caller joins; nullopt, reported, when it cannot be made.
std::optional<std::thread> start_thread(std::string_view what, std::function<void()> body);

// Runs `body` on a new detached thread; false, reported, when it cannot be made. What `body`
// refers to must outlive it.
bool start_detached(std::string_view what, std::function<void()> body);

// Runs `body` on a new detached thread; the "cannot start the <what> thread: <reason>" text,
// unreported, when it cannot be made, for a caller that treats the failure as fatal.
std::expected<void, std::string> start_detached_or_explain(std::string_view what,
                                                           std::function<void()> body);

// Names the calling thread for the system, cut to THREAD_NAME_LIMIT bytes.
void name_this_thread(std::string_view name);

}  // namespace brumeau
