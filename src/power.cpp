#include "power.h"

#include "util/paths.h"

namespace brumeau {

std::atomic<bool> POWER_SAVER{false};
std::atomic<bool> SYSTEM_POWER_SAVER{false};

bool power_saving_in_effect() { return POWER_SAVER.load() || SYSTEM_POWER_SAVER.load(); }

std::filesystem::path power_saver_path() { return home_path(".config/brumeau/power-saver"); }

std::expected<void, std::string> watch_power_profile(webshell::Shell&) {
  return std::unexpected("not yet");
}

void run_power_profile_thread(webshell::Shell&) {}

}  // namespace brumeau
