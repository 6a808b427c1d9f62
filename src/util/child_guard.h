#pragma once
// The child guard: a small process of its own that ends this program's children once the
// program has gone, whichever way it went (a normal exit, a signal, SIGKILL or a crash), when no
// code of ours runs any more.
#include <chrono>

namespace brumeau {

// Starts the guard. Call it first thing, while the program has a single thread; children started
// before it, or in a process that never starts it, are not guarded. Idempotent.
void start_child_guard();

// Hands the guard a child, as a process descriptor (the guard takes its own copy). The guard
// interrupts it (SIGINT) or terminates it (SIGTERM) when the program goes, and kills what is
// left after the grace below. Without a running guard this does nothing.
void guard_child(int pidfd, bool interrupt);

// How long the guard lets children end on their own before it kills them.
inline constexpr std::chrono::milliseconds CHILD_GUARD_GRACE{2'000};

}  // namespace brumeau
