// The Shell's menu calls: edits of the menu model, which the menu server and the fallback icon's
// GTK menu follow.
#include "webshell/app_private.h"

namespace brumeau::webshell {

std::expected<MenuItemPtr, std::string> App::create_item(std::string_view id, std::string_view text,
                                                         bool enabled) {
  // The model's create cannot fail, so each of these create calls always returns a node.
  return menu_model_.create(id, text, enabled, MenuKind::item);
}

std::expected<MenuItemPtr, std::string> App::create_check_item(std::string_view id,
                                                               std::string_view text, bool enabled,
                                                               bool checked) {
  return menu_model_.create(id, text, enabled, MenuKind::check, checked);
}

std::expected<MenuItemPtr, std::string> App::create_submenu(std::string_view id,
                                                            std::string_view text) {
  // Submenus are always created enabled and can carry no check mark.
  return menu_model_.create(id, text, true, MenuKind::submenu);
}

std::expected<bool, std::string> App::is_checked(const MenuItemPtr& item) {
  return menu_model_.is_checked(item);
}

std::expected<void, std::string> App::set_checked(const MenuItemPtr& item, bool checked) {
  return menu_model_.set_checked(item, checked);
}

std::expected<void, std::string> App::set_text(const MenuItemPtr& item, std::string_view text) {
  return menu_model_.set_label(item, text);
}

std::expected<std::vector<MenuItemPtr>, std::string> App::submenu_items(
    const MenuItemPtr& submenu) {
  return menu_model_.items_of(submenu);
}

std::expected<void, std::string> App::submenu_remove(const MenuItemPtr& submenu,
                                                     const MenuItemPtr& item) {
  return menu_model_.remove(submenu, item);
}

std::expected<void, std::string> App::submenu_append(const MenuItemPtr& submenu,
                                                     const MenuItemPtr& item) {
  return menu_model_.append(submenu, item);
}

GtkMenu* App::tray_menu() {
  // There is no view before create_tray makes one, so this returns null until then.
  if (!tray_view_) return nullptr;
  // The view builds no widgets until its first sync, so it is brought up to date before its menu
  // is handed out.
  tray_view_->sync();
  return tray_view_->menu();
}

void App::activate_menu_item(const MenuItemPtr& item) {
  auto node = menu_model_.node_of(item);
  // A handle that is not an item of this menu is ignored without a word, whereas the other calls
  // return the error.
  if (node) menu_model_.activate(**node);
}

}  // namespace brumeau::webshell
