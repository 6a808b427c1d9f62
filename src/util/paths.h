#pragma once
// Where the program keeps its files.
#include <filesystem>
#include <string_view>

namespace brumeau {

// `relative` under the folder named by HOME when HOME is set and valid UTF-8; otherwise `relative`
// alone, which then resolves against the working folder.
std::filesystem::path home_path(std::string_view relative);

// ".local/share/brumeau" under HOME (the conversation history, the voice programs and models).
std::filesystem::path data_dir();
// ".config/brumeau" under HOME (session token, power-saver flag, first-run marker).
std::filesystem::path config_dir();
// XDG_RUNTIME_DIR when set and valid UTF-8 (an empty value included), else TMPDIR when set,
// else "/tmp".
std::filesystem::path runtime_dir();
// `name` in runtime_dir(); the bare name when that folder is empty.
std::filesystem::path runtime_file(std::string_view name);

// The value of an environment variable when it is set and valid UTF-8.
bool env_utf8(const char* name, std::string& out);

}  // namespace brumeau
