#pragma once
// Work off the calling thread. A thread the system cannot make (its limit on threads or on
// memory) is reported the same way everywhere: one line on standard error, "brumeau: cannot start
// the <what> thread: <reason>", and the caller goes on without it, unless the program cannot
// work without that thread: then it is the panic's one line, with the same text.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace brumeau {

// Runs `body` on a new thread that the caller joins; nullopt, reported, when it cannot be made.
std::optional<std::thread> start_thread(std::string_view what, std::function<void()> body);

// Runs `body` on a new detached thread; false, reported, when it cannot be made. What `body`
// refers to must outlive it.
bool start_detached(std::string_view what, std::function<void()> body);

// Runs `body` on a new detached thread; the "cannot start the <what> thread: <reason>" text,
// unreported, when it cannot be made, for a caller that treats the failure as fatal.
std::expected<void, std::string> start_detached_or_explain(std::string_view what,
                                                           std::function<void()> body);

}  // namespace brumeau
