#pragma once
// Guide mode: after an answered question, a loop that watches the screen and, once it has changed
// and settled, asks the model what just happened and what comes next.
#include <atomic>
#include <cstdint>
#include <string_view>

#include "webshell/shell.h"

namespace brumeau {

// Whether guide mode is on (the tray's "Mode guide" item).
extern std::atomic<bool> GUIDE_ACTIVE;
// The generation of the guide loop that may act; only ever increased by 1. A loop acts while the
// counter still holds its own generation, so any increase ends the running ones.
extern std::atomic<std::uint64_t> GUIDE_GEN;

// When guide mode is on: takes a new generation and starts run_guide with it on a detached
// thread. Returns at once.
void start_guide_followup(webshell::Shell& shell);

// The body of one guide loop's thread; returns when the loop ends.
void run_guide(webshell::Shell& shell, std::uint64_t generation);

// A progress callback that drops what it is given: guide answers are not streamed to the page.
void ignore_partial(void* data, std::string_view text);

}  // namespace brumeau
