/*
 * Defines guide mode's two shared atomics: off, at generation zero.
 */
#include "guide.h"

namespace brumeau {

std::atomic<bool> GUIDE_ACTIVE{false};
std::atomic<std::uint64_t> GUIDE_GEN{0};

}  // namespace brumeau
