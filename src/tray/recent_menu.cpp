// The tray's recent-conversations submenu and the autostart entry.
#include <cstdint>
#include <string>

#include "answer.h"
#include "tray/tray.h"
#include "util/files.h"
#include "util/paths.h"

namespace brumeau {

LastRecentMenu LAST_RECENT_MENU;

namespace {

struct RegisteredSubmenu {
  std::mutex mutex;
  webshell::Shell* shell = nullptr;
  std::optional<RecentSubmenu> submenu;
};
RegisteredSubmenu& registered_submenu() {
  static RegisteredSubmenu registered;
  return registered;
}

bool same_list(const std::vector<brain::RecentConversation>& a,
               const std::vector<brain::RecentConversation>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].title != b[i].title) return false;
  }
  return true;
}

}  // namespace

const std::string_view AUTOSTART_ENTRY_TEXT =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=Brumeau\n"
    "Exec=brumeau\n"
    "X-GNOME-Autostart-enabled=true\n";

std::filesystem::path autostart_entry_path() {
  return home_path(".config/autostart/brumeau.desktop");
}

std::expected<void, std::string> write_autostart_entry() {
  return write_whole_file(autostart_entry_path(), AUTOSTART_ENTRY_TEXT);
}

void register_recent_submenu(webshell::Shell& shell, RecentSubmenu submenu) {
  auto& registered = registered_submenu();
  std::lock_guard lock(registered.mutex);
  registered.shell = &shell;
  registered.submenu = std::move(submenu);
  // From now on the submenu follows every answer shown, as the conversation it belongs to moves.
  set_answer_shown_hook(refresh_recent_menu);
}

std::optional<RecentSubmenu> find_recent_submenu(webshell::Shell& shell) {
  auto& registered = registered_submenu();
  std::lock_guard lock(registered.mutex);
  if (registered.shell != &shell) return std::nullopt;
  return registered.submenu;
}

void reset_tray_state() {
  {
    auto& registered = registered_submenu();
    std::lock_guard lock(registered.mutex);
    registered.shell = nullptr;
    registered.submenu.reset();
  }
  set_answer_shown_hook(nullptr);
  std::lock_guard lock(LAST_RECENT_MENU.mutex);
  LAST_RECENT_MENU.list.reset();
  LAST_RECENT_MENU.newest_read = 0;
  LAST_RECENT_MENU.rebuilds = 0;
}

namespace {

// Held while a refresh reads the history and numbers what it read, so that the numbers follow the
// history's own order. Taken before the history's lock, never the other way round.
std::mutex READ_ORDER;
std::uint64_t LISTS_READ = 0;

void rebuild(webshell::Shell& shell, const webshell::MenuItemPtr& submenu,
             const std::vector<brain::RecentConversation>& list) {
  // Errors are dropped and the rebuild goes on, so a submenu whose items cannot be listed keeps
  // its old items beside the new ones.
  auto items = shell.submenu_items(submenu);
  if (items) {
    for (auto& item : *items) (void)shell.submenu_remove(submenu, item);
  }
  auto append = [&](std::string_view id, std::string_view text, bool enabled) {
    auto item = shell.create_item(id, text, enabled);
    if (item) (void)shell.submenu_append(submenu, *item);
  };
  if (list.empty()) {
    append(NO_CONVERSATION_ID, NO_CONVERSATION_LABEL, false);
    return;
  }
  for (const auto& conversation : list) {
    append(std::string(CONVERSATION_ID_PREFIX) + std::to_string(conversation.id),
           conversation.title, true);
  }
}

}  // namespace

void refresh_recent_menu(webshell::Shell& shell) {
  auto recent = find_recent_submenu(shell);
  if (!recent) return;
  const webshell::MenuItemPtr submenu = recent->submenu;

  std::vector<brain::RecentConversation> list;
  std::uint64_t read = 0;
  {
    std::lock_guard order(READ_ORDER);
    list = brain::list_recent_conversations();
    read = ++LISTS_READ;
  }
  std::uint64_t rebuild_number = 0;
  {
    std::lock_guard lock(LAST_RECENT_MENU.mutex);
    // Another refresh has read the history since: its list is the one to show.
    if (read < LAST_RECENT_MENU.newest_read) return;
    LAST_RECENT_MENU.newest_read = read;
    if (LAST_RECENT_MENU.list && same_list(*LAST_RECENT_MENU.list, list)) return;
    LAST_RECENT_MENU.list = list;
    rebuild_number = ++LAST_RECENT_MENU.rebuilds;
  }

  // One main-thread step for the whole rebuild: two refreshes never mix their items, the toolkit's
  // widgets are made and let go where they live, and a long list costs no round trip per item.
  webshell::run_on_main_sync(shell, [&] {
    {
      std::lock_guard lock(LAST_RECENT_MENU.mutex);
      if (LAST_RECENT_MENU.rebuilds != rebuild_number) return;  // a newer list is on its way
    }
    rebuild(shell, submenu, list);
  });
}

}  // namespace brumeau
