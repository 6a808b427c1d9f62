// The setup step: power-saver setting, power-profile watcher, first-run autostart entry, the tray
// icon with its menu, and the link threads to the desktop-shell extension.
#include "tray/tray.h"

#include <system_error>

#include "assistant/account.h"
#include "assistant/consent.h"
#include "assistant/listeners.h"
#include "assistant/voice.h"
#include "power.h"
#include "shell_bridge/bridge.h"
#include "shell_bridge/link.h"
#include "shell_bridge/listeners.h"
#include "util/files.h"
#include "util/paths.h"
#include "util/threads.h"
#include "webshell/panic.h"

namespace brumeau {

namespace {

struct Link {
  std::string_view name;
  ShellListener listener;
  std::string_view thread;  // the link thread's name, at most 15 bytes
};

// In the order the link threads start.
const Link LINKS[] = {
    {"pump_bridge_requests", pump_bridge_requests, "request pump"},
    {"listen_pointer", listen_pointer, "pointer link"},
    {"listen_fullscreen", listen_fullscreen, "fullscreen link"},
    {"listen_ask", listen_ask, "ask link"},
    {"listen_talk", listen_talk, "talk link"},
    {"listen_feedback", listen_feedback, "feedback link"},
    {"listen_entered", listen_entered, "entered link"},
    {"listen_shell_presence", listen_shell_presence, "presence link"},
};

}  // namespace

bool file_status_readable(const std::filesystem::path& path) {
  std::error_code error;
  (void)std::filesystem::status(path, error);
  return !error;
}

std::filesystem::path autostart_marker_path() {
  return home_path(".config/brumeau/autostart-initialized");
}

void write_autostart_on_first_run() {
  const auto marker = autostart_marker_path();
  if (file_status_readable(marker)) return;
  // Neither stops the other: the marker is written even when the entry could not be.
  (void)write_autostart_entry();
  (void)write_whole_file(marker, "");
}

TrayBuilder set_tray_tooltip(TrayBuilder builder) {
  builder.tooltip = TRAY_TOOLTIP;
  return builder;
}

SetupHooks default_setup_hooks() {
  SetupHooks hooks;
  hooks.start_power_watcher = [](webshell::Shell& shell) {
    // Power saving would never follow the system again: the program does not go on without it.
    auto started =
        start_detached_or_explain("power-profile", [&shell] { run_power_profile_thread(shell); });
    if (!started) panic(started.error());
  };
  hooks.start_link = [](webshell::Shell& shell, std::string_view name) {
    for (const auto& link : LINKS) {
      if (link.name == name) spawn_shell_listener(shell, link.listener, link.thread);
    }
  };
  return hooks;
}

std::expected<void, std::string> setup_app(webshell::Shell& shell) {
  return setup_app_with(shell, default_setup_hooks());
}

std::expected<void, std::string> setup_app_with(webshell::Shell& shell, const SetupHooks& hooks) {
  // The user's setting is read once; the page asks for the combined state itself.
  POWER_SAVER.store(file_status_readable(power_saver_path()));

  hooks.start_power_watcher(shell);

  write_autostart_on_first_run();

  // The first item that cannot be made ends the setup; the ones made so far are dropped.
  auto toggle = shell.create_item(TOGGLE_ID, HIDE_LABEL, true);
  if (!toggle) return std::unexpected(toggle.error());
  auto guide = shell.create_check_item(GUIDE_ID, "Mode guide", true, false);
  if (!guide) return std::unexpected(guide.error());
  auto power_saver =
      shell.create_check_item(POWER_SAVER_ID, "Économiseur d'énergie", true, POWER_SAVER.load());
  if (!power_saver) return std::unexpected(power_saver.error());
  auto recent = shell.create_submenu(RECENT_ID, "Conversations récentes");
  if (!recent) return std::unexpected(recent.error());
  auto account = shell.create_item(ACCOUNT_ID, "Mon compte", true);
  if (!account) return std::unexpected(account.error());
  auto sign_out = shell.create_item(SIGN_OUT_ID, "Se déconnecter", true);
  if (!sign_out) return std::unexpected(sign_out.error());
  auto autostart = shell.create_check_item(AUTOSTART_ID, "Lancer au démarrage", true,
                                           file_status_readable(autostart_entry_path()));
  if (!autostart) return std::unexpected(autostart.error());
  auto quit = shell.create_item(QUIT_ID, "Quitter", true);
  if (!quit) return std::unexpected(quit.error());

  std::vector<webshell::MenuItemPtr> menu{*toggle,  *guide,    *power_saver, *recent,
                                          *account, *sign_out, *autostart,   *quit};
  register_recent_submenu(shell, RecentSubmenu{*recent});

  refresh_recent_menu(shell);

  const webshell::Icon* icon = shell.default_icon();
  if (icon == nullptr) panic("bundle icons are configured");
  TrayItems items{*toggle, *guide, *power_saver, *autostart};
  TrayBuilder builder;
  builder.icon = icon;
  builder = set_tray_tooltip(std::move(builder));
  builder.menu = std::move(menu);
  builder.handler = [items, &shell](const std::string& id) {
    handle_tray_menu_event(items, shell, id);
  };
  auto tray = shell.create_tray(*builder.icon, builder.tooltip, std::move(builder.menu),
                                std::move(builder.handler));
  if (!tray) return std::unexpected(tray.error());

  // Before any link runs: a confirm can only answer the row that the pump has shown.
  tie_consent_to_screen();
  for (const auto& link : LINKS) hooks.start_link(shell, link.name);

  return {};
}

}  // namespace brumeau
