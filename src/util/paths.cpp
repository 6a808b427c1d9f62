/*
 * Builds the program's folder paths from HOME, XDG_RUNTIME_DIR and TMPDIR. Each call reads the
 * environment afresh, so a changed variable shows at the next call.
 */
#include "util/paths.h"

#include <glib.h>

#include <cstdlib>
#include <string>

namespace brumeau {

bool env_utf8(const char* name, std::string& out) {
  const char* value = std::getenv(name);
  // A length of -1 checks up to the terminating NUL. An unset or invalid variable leaves `out`
  // untouched.
  if (value == nullptr || !g_utf8_validate(value, -1, nullptr)) return false;
  out = value;
  return true;
}

std::filesystem::path home_path(std::string_view relative) {
  std::string home;
  if (env_utf8("HOME", home)) return std::filesystem::path(home) / relative;
  return std::filesystem::path(relative);
}

std::filesystem::path data_dir() { return home_path(".local/share/brumeau"); }

std::filesystem::path config_dir() { return home_path(".config/brumeau"); }

std::filesystem::path runtime_dir() {
  std::string dir;
  if (env_utf8("XDG_RUNTIME_DIR", dir)) return std::filesystem::path(dir);
  if (const char* tmp = std::getenv("TMPDIR")) return std::filesystem::path(tmp);
  return std::filesystem::path("/tmp");
}

std::filesystem::path runtime_file(std::string_view name) { return runtime_dir() / name; }

}  // namespace brumeau
