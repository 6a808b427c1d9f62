// The tray's recent-conversations submenu and the autostart entry's path.
#include <string>

#include "tray/tray.h"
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

std::filesystem::path autostart_entry_path() {
  return home_path(".config/autostart/brumeau.desktop");
}

void register_recent_submenu(webshell::Shell& shell, RecentSubmenu submenu) {
  auto& registered = registered_submenu();
  std::lock_guard lock(registered.mutex);
  registered.shell = &shell;
  registered.submenu = std::move(submenu);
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
  std::lock_guard lock(LAST_RECENT_MENU.mutex);
  LAST_RECENT_MENU.list.reset();
}

void refresh_recent_menu(webshell::Shell& shell) {
  auto recent = find_recent_submenu(shell);
  if (!recent) return;
  const webshell::MenuItemPtr submenu = recent->submenu;

  // The history's own lock is taken here, never while LAST_RECENT_MENU is held.
  std::vector<brain::RecentConversation> list = brain::list_recent_conversations();
  {
    std::lock_guard lock(LAST_RECENT_MENU.mutex);
    if (LAST_RECENT_MENU.list && same_list(*LAST_RECENT_MENU.list, list)) return;
    LAST_RECENT_MENU.list = list;
  }

  // Every menu operation runs on the main thread; errors are dropped and the rebuild goes on, so a
  // submenu whose items cannot be listed keeps its old items beside the new ones.
  auto items = webshell::run_on_main_sync(shell, [&] { return shell.submenu_items(submenu); });
  if (items) {
    for (auto& item : *items) {
      // Once out of the submenu this copy may be the item's last handle: it must be let go on the
      // main thread, where the toolkit's widgets live.
      (void)webshell::run_on_main_sync(shell, [&] {
        webshell::MenuItemPtr removed = std::move(item);
        return shell.submenu_remove(submenu, removed);
      });
    }
  }

  auto append = [&](std::string_view id, std::string_view text, bool enabled) {
    (void)webshell::run_on_main_sync(shell, [&]() -> std::expected<void, std::string> {
      auto item = shell.create_item(id, text, enabled);
      if (!item) return std::unexpected(item.error());
      return shell.submenu_append(submenu, *item);
    });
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

}  // namespace brumeau
