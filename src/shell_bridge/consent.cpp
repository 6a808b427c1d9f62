#include "shell_bridge/consent.h"

namespace brumeau {

ConsentSlot CONSENT_SLOT;

}  // namespace brumeau
