#pragma once
// The child guard: a small process of its own that ends this program's children and removes its
// private folders once the program has gone, whichever way it went (a normal exit, a signal,
// SIGKILL, a crash, or GDK's exit when the X server goes), when no code of ours runs any more.
#include <chrono>
#include <filesystem>

namespace brumeau {

// Starts the guard. Call it early, before any thread that starts children; children started
// before it, or in a process that never starts it, are not guarded. Idempotent.
void start_child_guard();

// Hands the guard a child, as a process descriptor (the guard takes its own copy). The guard
// interrupts it (SIGINT) or terminates it (SIGTERM) when the program goes, and kills what is
// left after the grace below. Without a running guard this does nothing.
void guard_child(int pidfd, bool interrupt);

// Hands the guard a folder of the program's own (made with mkdtemp, holding files only), which it
// removes once the program has gone, unless the program removed it first or the path names
// another folder by then. Without a running guard this does nothing.
void guard_folder(const std::filesystem::path& folder);

// How long the guard lets children end on their own before it kills them.
inline constexpr std::chrono::milliseconds CHILD_GUARD_GRACE{2'000};

}  // namespace brumeau
