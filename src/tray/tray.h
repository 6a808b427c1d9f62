#pragma once
// The setup step, the tray menu and its actions, the recent-conversations submenu and the
// autostart entry. All menu and window work happens on the main thread.
#include "webshell/shell.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brain/history.h"

namespace brumeau {

// Item ids and labels of the tray menu, top to bottom.
inline constexpr std::string_view TOGGLE_ID = "toggle";
inline constexpr std::string_view GUIDE_ID = "guide";
inline constexpr std::string_view POWER_SAVER_ID = "power-saver";
inline constexpr std::string_view RECENT_ID = "recent";
inline constexpr std::string_view ACCOUNT_ID = "account";
inline constexpr std::string_view SIGN_OUT_ID = "sign-out";
inline constexpr std::string_view AUTOSTART_ID = "autostart";
inline constexpr std::string_view QUIT_ID = "quit";

inline constexpr std::string_view HIDE_LABEL = "Masquer le brumeau";
inline constexpr std::string_view SHOW_LABEL = "Afficher le brumeau";
inline constexpr std::string_view NO_CONVERSATION_ID = "conv:none";
inline constexpr std::string_view NO_CONVERSATION_LABEL = "Aucune conversation";
inline constexpr std::string_view CONVERSATION_ID_PREFIX = "conv:";
inline constexpr std::string_view TRAY_TOOLTIP = "Brumeau";
inline constexpr std::string_view OVERLAY_LABEL = "overlay";

// The items whose check marks and texts the menu handler reads and changes.
struct TrayItems {
  webshell::MenuItemPtr toggle;
  webshell::MenuItemPtr guide;
  webshell::MenuItemPtr power_saver;
  webshell::MenuItemPtr autostart;
};

// The handle of the tray's "recent" submenu, registered once by the setup step.
struct RecentSubmenu {
  webshell::MenuItemPtr submenu;
};

// The list the recent submenu was last rebuilt from; no list until the first rebuild.
struct LastRecentMenu {
  std::mutex mutex;
  std::optional<std::vector<brain::RecentConversation>> list;
  // Refreshes may run side by side (a typed and a spoken question can end together). Each takes
  // its list with a number in the order the lists were read from the history, so an older list
  // never replaces a newer one; and a rebuild goes ahead only while its list is still the latest.
  std::uint64_t newest_read = 0;
  std::uint64_t rebuilds = 0;
};
extern LastRecentMenu LAST_RECENT_MENU;

// What the tray icon is built from.
struct TrayBuilder {
  const webshell::Icon* icon = nullptr;
  std::string tooltip;
  std::vector<webshell::MenuItemPtr> menu;
  webshell::MenuEventHandler handler;
};
TrayBuilder set_tray_tooltip(TrayBuilder builder);

// The outside work the setup step starts: the power-profile watcher thread and the link threads.
// Tests replace them to see the order without touching any bus.
struct SetupHooks {
  std::function<void(webshell::Shell&)> start_power_watcher;
  // `name` is the listener's name, for logs and tests.
  std::function<void(webshell::Shell&, std::string_view name)> start_link;
};
SetupHooks default_setup_hooks();

std::expected<void, std::string> setup_app(webshell::Shell& shell);
std::expected<void, std::string> setup_app_with(webshell::Shell& shell, const SetupHooks& hooks);

// The autostart entry and the marker recording that the first run wrote it.
std::filesystem::path autostart_entry_path();
std::filesystem::path autostart_marker_path();
extern const std::string_view AUTOSTART_ENTRY_TEXT;
// Creates or truncates the entry, with its folder, and writes its text whole.
std::expected<void, std::string> write_autostart_entry();
// Whether the file status of `path` can be read: the existence test of the small setting files
// (a folder counts, a symbolic link counts by its target).
bool file_status_readable(const std::filesystem::path& path);
// Writes the autostart entry and the marker unless the marker exists; file errors are ignored.
void write_autostart_on_first_run();

// The tray menu handler: the shell calls it on the main thread with each activated item's id.
void handle_tray_menu_event(const TrayItems& items, webshell::Shell& shell, const std::string& id);

// The conversation id of a "conv:" item id: an optional "+" and ASCII digits that fit in 64 bits.
std::optional<std::uint64_t> parse_conversation_item_id(std::string_view id);

// The recent submenu, as registered by the setup step for `shell`; registering it also has every
// answer shown afterwards refresh it.
void register_recent_submenu(webshell::Shell& shell, RecentSubmenu submenu);
std::optional<RecentSubmenu> find_recent_submenu(webshell::Shell& shell);
// Rebuilds the recent submenu from the history when its list changed. Any thread; a caller off the
// main thread waits for each menu operation.
void refresh_recent_menu(webshell::Shell& shell);
// Forgets the registered submenu, its answer hook and the last list, so that each test starts as a
// fresh process.
void reset_tray_state();

}  // namespace brumeau
