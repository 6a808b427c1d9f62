#include "power.h"

#include "dbus/dbus.h"
#include "util/diag.h"
#include "util/files.h"
#include "util/paths.h"

namespace brumeau {

std::atomic<bool> POWER_SAVER{false};
std::atomic<bool> SYSTEM_POWER_SAVER{false};

namespace {

constexpr const char* PROFILES_NAME = "org.freedesktop.UPower.PowerProfiles";
constexpr const char* PROFILES_PATH = "/org/freedesktop/UPower/PowerProfiles";
constexpr const char* PROFILES_INTERFACE = "org.freedesktop.UPower.PowerProfiles";
constexpr const char* ACTIVE_PROFILE = "ActiveProfile";
// A profile read that never comes back holds only this thread, which nothing waits for; a bound
// would end the watcher for good (it is never restarted) on a service slow to start.
constexpr std::chrono::milliseconds PROFILE_READ_TIMEOUT = dbus::NO_CALL_TIMEOUT;

std::expected<std::string, std::string> profile_text(GVariant* value) {
  if (!g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
    return std::unexpected(
        dbus::wrong_signature_text(ACTIVE_PROFILE, "s", g_variant_get_type_string(value)));
  return std::string(g_variant_get_string(value, nullptr));
}

void apply_profile(webshell::Shell& shell, const std::string& profile) {
  // Store first, then read both flags, so the event carries the state as of its emission.
  SYSTEM_POWER_SAVER.store(profile == "power-saver");
  (void)shell.emit("power-saver", webshell::Json(power_saving_in_effect()));
}

}  // namespace

bool power_saving_in_effect() { return POWER_SAVER.load() || SYSTEM_POWER_SAVER.load(); }

std::filesystem::path power_saver_path() { return home_path(".config/brumeau/power-saver"); }

void write_power_saver_flag(bool on) {
  const auto path = power_saver_path();
  if (on) {
    (void)write_whole_file(path, "");
  } else {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

std::expected<void, std::string> watch_power_profile(webshell::Shell& shell, std::stop_token stop) {
  // Signals are delivered to the context that is current when the connection and the
  // subscription are made; this thread iterates its own.
  dbus::ThreadContext context;
  auto connection = dbus::open_system_bus();
  if (!connection) return std::unexpected(connection.error());
  dbus::Proxy proxy(std::move(*connection), PROFILES_NAME, PROFILES_PATH, PROFILES_INTERFACE);
  proxy.set_stop_token(std::move(stop));

  // Subscribed before the first read, so that no change between the two is missed.
  auto changes = proxy.watch_properties();
  if (!changes) return std::unexpected(changes.error());

  auto first = proxy.get_property(ACTIVE_PROFILE, PROFILE_READ_TIMEOUT);
  if (!first) return std::unexpected(first.error());
  auto profile = profile_text(first->get());
  if (!profile) return std::unexpected(profile.error());
  apply_profile(shell, *profile);

  for (;;) {
    auto change = changes->next();
    if (!change) return {};
    if (!*change) return std::unexpected(change->error());
    const dbus::PropertyChange& notified = **change;

    dbus::Variant value(g_variant_lookup_value(notified.changed.get(), ACTIVE_PROFILE, nullptr));
    if (!value) {
      // Invalidated without a value: the service wants it read again.
      bool invalidated = false;
      for (const auto& name : notified.invalidated) invalidated |= name == ACTIVE_PROFILE;
      if (!invalidated) continue;  // a change of other properties only
      auto fetched = proxy.get_property(ACTIVE_PROFILE, PROFILE_READ_TIMEOUT);
      if (!fetched) return std::unexpected(fetched.error());
      value = std::move(*fetched);
    }
    auto text = profile_text(value.get());
    if (!text) return std::unexpected(text.error());
    apply_profile(shell, *text);
  }
}

void run_power_profile_thread(webshell::Shell& shell) {
  auto watched = watch_power_profile(shell);
  if (!watched) diag("power profile unavailable: " + watched.error());
}

}  // namespace brumeau
