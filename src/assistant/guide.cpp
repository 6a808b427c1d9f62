#include "assistant/guide.h"

#include <system_error>
#include <thread>

#include "webshell/panic.h"

namespace brumeau {

std::atomic<bool> GUIDE_ACTIVE{false};
std::atomic<std::uint64_t> GUIDE_GEN{0};

void start_guide_followup(webshell::Shell& shell) {
  if (!GUIDE_ACTIVE.load()) return;
  const std::uint64_t generation = GUIDE_GEN.fetch_add(1) + 1;
  try {
    std::thread(run_guide, std::ref(shell), generation).detach();
  } catch (const std::system_error& error) {
    panic(std::string("cannot start a guide thread: ") + error.what());
  }
}

void run_guide(webshell::Shell&, std::uint64_t) {
  // The watch itself comes with guide mode.
}

void ignore_partial(void*, std::string_view) {}

}  // namespace brumeau
