#pragma once
// Power saving: the user's setting and the system's power profile.
#include <atomic>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>

#include "webshell/shell.h"

namespace brumeau {

// The user's power-saver setting (the flag file), and whether the system profile is "power-saver".
// Power saving is in effect when either is set.
extern std::atomic<bool> POWER_SAVER;
extern std::atomic<bool> SYSTEM_POWER_SAVER;

// POWER_SAVER || SYSTEM_POWER_SAVER, read now.
bool power_saving_in_effect();

// ".config/brumeau/power-saver" under HOME (relative when HOME is unset or not UTF-8). Its
// existence is the user's setting.
std::filesystem::path power_saver_path();
// Writes the flag file empty, with its folder, or removes it. Errors are ignored: the setting
// follows the tray all the same, and the file only matters at the next start.
void write_power_saver_flag(bool on);

// Follows the system power profile on the system bus, emitting `power-saver` with the combined
// state for the first read and for every change notification. Returns at the first error, or
// with success when the change stream ends (the bus connection closes, or `stop` is triggered).
std::expected<void, std::string> watch_power_profile(webshell::Shell& shell,
                                                     std::stop_token stop = {});

// The watcher thread's body: runs watch_power_profile and logs its error once. Never restarts.
void run_power_profile_thread(webshell::Shell& shell);

}  // namespace brumeau
