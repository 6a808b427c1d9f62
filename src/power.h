#pragma once
// Power saving: the user's setting and the system's power profile.
#include <atomic>

namespace brumeau {

// The user's power-saver setting (the flag file), and whether the system profile is "power-saver".
// Power saving is in effect when either is set.
extern std::atomic<bool> POWER_SAVER;
extern std::atomic<bool> SYSTEM_POWER_SAVER;

}  // namespace brumeau
