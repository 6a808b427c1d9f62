// Menu items, check items and submenus: the GTK widgets behind MenuItemPtr.
#include <algorithm>
#include <optional>

#include "webshell/app_private.h"

namespace brumeau::webshell {

namespace {

// Heap data of one item's "activate" handler. The handler is held weakly, so an activation after
// the shell has dropped it does nothing; the id is copied so the item can still be named.
struct ActivateData {
  std::weak_ptr<MenuEventHandler> handler;
  std::string id;
};

// Returns without a call when the handler has expired or holds an empty std::function.
void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* activate = static_cast<ActivateData*>(data);
  auto slot = activate->handler.lock();
  if (!slot || !*slot) return;
  // Copies: the handler may rebuild the menu that holds this item.
  MenuEventHandler handler = *slot;
  std::string id = activate->id;
  handler(id);
}

void connect_activate(GtkWidget* widget, gulong& handler_id,
                      const std::shared_ptr<MenuEventHandler>& handler, std::string_view id) {
  // The signal id is kept in `handler_id` so set_checked can block it. GLib runs the destroy
  // notifier when the handler is disconnected or the widget finalized, which deletes the
  // ActivateData.
  handler_id = g_signal_connect_data(
      widget, "activate", G_CALLBACK(on_item_activate), new ActivateData{handler, std::string(id)},
      [](gpointer data, GClosure*) { delete static_cast<ActivateData*>(data); }, GConnectFlags(0));
}

// Plain items and check items are built alike. A check item's first mark is set before the
// handler is connected: GTK sets it by activating the item, which is not the user's choice.
std::shared_ptr<GtkMenuEntry> build_item(std::string_view id, std::string_view text, bool enabled,
                                         std::optional<bool> checked,
                                         const std::shared_ptr<MenuEventHandler>& handler) {
  std::string label(text);
  // Any set optional makes a check item, even one holding false; nullopt makes a plain item.
  GtkWidget* widget = checked ? gtk_check_menu_item_new_with_label(label.c_str())
                              : gtk_menu_item_new_with_label(label.c_str());
  // The third argument marks a check item, and is_checked and set_checked refuse entries without
  // it.
  auto entry = std::make_shared<GtkMenuEntry>(std::string(id), widget, checked.has_value());
  gtk_widget_set_sensitive(entry->widget(), enabled);
  if (checked) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry->widget()), *checked);
  connect_activate(entry->widget(), entry->activate_handler, handler, id);
  return entry;
}

}  // namespace

// An item made by another Shell implementation fails the cast and comes back as an error, not a
// crash.
std::expected<std::shared_ptr<GtkMenuEntry>, std::string> entry_of(const MenuItemPtr& item) {
  auto entry = std::dynamic_pointer_cast<GtkMenuEntry>(item);
  if (!entry) return std::unexpected("not a menu item of this shell");
  return entry;
}

namespace {

// The submenu behind `submenu`, or why it is not one.
std::expected<std::shared_ptr<GtkMenuEntry>, std::string> submenu_entry_of(
    const MenuItemPtr& submenu) {
  auto entry = entry_of(submenu);
  // An error from entry_of passes through unchanged; only a real entry without a GtkMenu is
  // refused here.
  if (entry && !(*entry)->submenu())
    return std::unexpected("menu item " + submenu->id() + " is not a submenu");
  return entry;
}

}  // namespace

std::expected<MenuItemPtr, std::string> App::create_item(std::string_view id, std::string_view text,
                                                         bool enabled) {
  // Every item gets the same shared `menu_handler_`, so the id alone tells activations apart.
  auto entry = build_item(id, text, enabled, std::nullopt, menu_handler_);
  menu_export_.remember(entry);
  return entry;
}

std::expected<MenuItemPtr, std::string> App::create_check_item(std::string_view id,
                                                               std::string_view text, bool enabled,
                                                               bool checked) {
  auto entry = build_item(id, text, enabled, checked, menu_handler_);
  menu_export_.remember(entry);
  return entry;
}

std::expected<MenuItemPtr, std::string> App::create_submenu(std::string_view id,
                                                            std::string_view text) {
  std::string label(text);
  // A submenu is a plain, non-check item with a GtkMenu attached and no activate handler, so
  // activating it never reaches `menu_handler_`.
  auto entry = std::make_shared<GtkMenuEntry>(std::string(id),
                                              gtk_menu_item_new_with_label(label.c_str()), false);
  entry->set_submenu(GTK_MENU(gtk_menu_new()));
  menu_export_.remember(entry);
  return entry;
}

std::expected<bool, std::string> App::is_checked(const MenuItemPtr& item) {
  auto entry = entry_of(item);
  if (!entry) return std::unexpected(entry.error());
  // Plain items and submenus have no check mark and are refused.
  if (!(*entry)->check()) return std::unexpected("menu item " + item->id() + " has no check mark");
  return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM((*entry)->widget())) != FALSE;
}

std::expected<void, std::string> App::set_checked(const MenuItemPtr& item, bool checked) {
  auto entry = entry_of(item);
  if (!entry) return std::unexpected(entry.error());
  if (!(*entry)->check()) return std::unexpected("menu item " + item->id() + " has no check mark");
  // GTK changes a check mark by activating the item; that is not the user's choice, so the
  // handler does not hear of it.
  GtkWidget* widget = (*entry)->widget();
  // Blocking rather than disconnecting keeps the same ActivateData, which is heard again right
  // after the unblock.
  if ((*entry)->activate_handler) g_signal_handler_block(widget, (*entry)->activate_handler);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked);
  if ((*entry)->activate_handler) g_signal_handler_unblock(widget, (*entry)->activate_handler);
  return {};
}

std::expected<void, std::string> App::set_text(const MenuItemPtr& item, std::string_view text) {
  auto entry = entry_of(item);
  if (!entry) return std::unexpected(entry.error());
  std::string label(text);
  gtk_menu_item_set_label(GTK_MENU_ITEM((*entry)->widget()), label.c_str());
  menu_export_.item_changed(**entry);
  return {};
}

std::expected<std::vector<MenuItemPtr>, std::string> App::submenu_items(
    const MenuItemPtr& submenu) {
  auto entry = submenu_entry_of(submenu);
  if (!entry) return std::unexpected(entry.error());
  // Copied out, so the caller cannot change the submenu's own list.
  const auto& children = (*entry)->children();
  return std::vector<MenuItemPtr>(children.begin(), children.end());
}

std::expected<void, std::string> App::submenu_remove(const MenuItemPtr& submenu,
                                                     const MenuItemPtr& item) {
  auto entry = submenu_entry_of(submenu);
  if (!entry) return std::unexpected(entry.error());
  auto child = entry_of(item);
  if (!child) return std::unexpected(child.error());
  auto& children = (*entry)->children();
  // Compares pointers, not ids: two items sharing an id stay distinct, and only this exact handle
  // is found.
  auto found = std::find(children.begin(), children.end(), item);
  if (found == children.end())
    return std::unexpected("menu item " + item->id() + " is not in " + submenu->id());
  // The GTK widget is not touched here; the stale flag makes sync_tray_menu rebuild the GtkMenu
  // later.
  children.erase(found);
  (*child)->in_menu = false;
  (*entry)->gtk_stale = true;
  menu_export_.layout_changed(**entry);
  return {};
}

std::expected<void, std::string> App::submenu_append(const MenuItemPtr& submenu,
                                                     const MenuItemPtr& item) {
  auto entry = submenu_entry_of(submenu);
  if (!entry) return std::unexpected(entry.error());
  auto child = entry_of(item);
  if (!child) return std::unexpected(child.error());
  // A GTK widget has one parent, so an item may sit in one menu at a time; submenu_remove clears
  // the flag again.
  if ((*child)->in_menu)
    return std::unexpected("menu item " + item->id() + " is already in a menu");
  // Shown now so it is visible once sync_tray_menu inserts it.
  gtk_widget_show((*child)->widget());
  (*child)->in_menu = true;
  (*entry)->children().push_back(item);
  (*entry)->gtk_stale = true;
  menu_export_.layout_changed(**entry);
  return {};
}

void App::sync_tray_menu() {
  for (const auto& item : tray_items_) {
    auto entry = std::dynamic_pointer_cast<GtkMenuEntry>(item);
    // Skips foreign items, plain items and submenus whose GTK children already match.
    if (!entry || !entry->submenu() || !entry->gtk_stale) continue;
    GtkContainer* menu = GTK_CONTAINER(entry->submenu());
    // Emptied from the front and filled from the back, each step at the head of GTK's list.
    GList* old = gtk_container_get_children(menu);
    for (GList* node = old; node; node = node->next)
      gtk_container_remove(menu, GTK_WIDGET(node->data));
    g_list_free(old);
    const auto& children = entry->children();
    // Walking backwards while inserting at position 0 keeps the order: for children A, B, C the
    // menu goes [C], then [B, C], then [A, B, C].
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      auto child = std::dynamic_pointer_cast<GtkMenuEntry>(*it);
      if (!child) continue;
      child->detach_widget();
      gtk_menu_shell_insert(GTK_MENU_SHELL(menu), child->widget(), 0);
    }
    entry->gtk_stale = false;
  }
}

GtkMenu* App::tray_menu() {
  // Syncing first makes the returned menu reflect every append and remove made since the last
  // call.
  sync_tray_menu();
  return tray_menu_;
}

void App::activate_menu_item(const MenuItemPtr& item) {
  auto entry = entry_of(item);
  // Foreign items are ignored. GTK's activation runs the same signal handler a click would, and
  // for a check item it also toggles the mark.
  if (entry) gtk_menu_item_activate(GTK_MENU_ITEM((*entry)->widget()));
}

}  // namespace brumeau::webshell
