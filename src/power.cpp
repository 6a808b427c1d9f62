#include "power.h"

namespace brumeau {

std::atomic<bool> POWER_SAVER{false};
std::atomic<bool> SYSTEM_POWER_SAVER{false};

}  // namespace brumeau
