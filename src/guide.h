#pragma once
// Guide mode's process-wide state.
#include <atomic>
#include <cstdint>

namespace brumeau {

// Whether guide mode is on (the tray's "Mode guide" item).
extern std::atomic<bool> GUIDE_ACTIVE;
// The generation of the guide loop that may act; only ever increased by 1. A loop acts while the
// counter still holds its own generation, so any increase ends the running ones.
extern std::atomic<std::uint64_t> GUIDE_GEN;

}  // namespace brumeau
