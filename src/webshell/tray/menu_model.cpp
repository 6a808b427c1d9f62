/*
 * Keeps the tray menu as a tree of nodes under a root numbered 0, and checks each handle the shell
 * passes in before editing it. Nodes are found by number through a table of weak references, so
 * the table never keeps an item alive, and expired entries are swept out as the table grows. Label
 * and check-mark edits call item_changed, while edits of a submenu's list call layout_changed;
 * each hands the node to every registered observer in turn. set_top_level fills the root without
 * telling any observer.
 */
#include "webshell/tray/menu_model.h"

#include <algorithm>
#include <climits>

namespace brumeau::webshell {

// The root takes number 0, which find answers directly without the table, and it is marked as
// placed from the start.
MenuModel::MenuModel() : root_(new MenuNode(this, 0, "", "", true, MenuKind::submenu, false)) {
  root_->in_menu_ = true;
}

std::int32_t MenuModel::next_number() {
  // The numbers go round after 2^31 items, past those still in use.
  do {
    // Numbers run 1, 2, …, INT32_MAX and then wrap to 1, so 0 is never handed out and stays the
    // root's. The loop skips numbers still held by a live node: after a wrap, with 1 and 2 alive,
    // the next number is 3.
    last_number_ = last_number_ == INT32_MAX ? 1 : last_number_ + 1;
  } while (find(last_number_));
  return last_number_;
}

MenuNodePtr MenuModel::create(std::string_view id, std::string_view label, bool enabled,
                              MenuKind kind, bool checked) {
  // The mark is kept only for check items, so a plain item created with checked true starts
  // unchecked.
  MenuNodePtr node(new MenuNode(this, next_number(), id, label, enabled, kind,
                                kind == MenuKind::check && checked));
  // Once the table reaches sweep_at_ entries, expired references are erased and the threshold
  // becomes twice what remains, but at least 64. For example, 64 entries with 40 expired leave 24
  // and the next sweep at 64, while 100 live entries move it to 200.
  if (numbered_.size() >= sweep_at_) {
    std::erase_if(numbered_, [](const auto& pair) { return pair.second.expired(); });
    sweep_at_ = std::max<size_t>(64, numbered_.size() * 2);
  }
  numbered_[node->number()] = node;
  return node;
}

MenuNodePtr MenuModel::find(std::int32_t number) const {
  if (number == 0) return root_;
  auto found = numbered_.find(number);
  // A released node gives nullptr through lock even before a sweep erases its entry.
  return found == numbered_.end() ? nullptr : found->second.lock();
}

std::expected<MenuNodePtr, std::string> MenuModel::node_of(const MenuItemPtr& item) const {
  auto node = std::dynamic_pointer_cast<MenuNode>(item);
  // This refuses a null handle, an item of any other MenuItem type, a node made by another model,
  // and the root itself.
  if (!node || node->owner_ != this || node == root_)
    return std::unexpected("not a menu item of this shell");
  return node;
}

std::expected<MenuNodePtr, std::string> MenuModel::submenu_of(const MenuItemPtr& item) const {
  auto node = node_of(item);
  // An error from node_of passes through unchanged, because only a found node is checked for its
  // kind.
  if (node && (*node)->kind_ != MenuKind::submenu)
    return std::unexpected("menu item " + item->id() + " is not a submenu");
  return node;
}

std::expected<bool, std::string> MenuModel::is_checked(const MenuItemPtr& item) const {
  auto node = node_of(item);
  if (!node) return std::unexpected(node.error());
  if ((*node)->kind_ != MenuKind::check)
    return std::unexpected("menu item " + item->id() + " has no check mark");
  return (*node)->checked_;
}

std::expected<void, std::string> MenuModel::set_checked(const MenuItemPtr& item, bool checked) {
  auto node = node_of(item);
  if (!node) return std::unexpected(node.error());
  if ((*node)->kind_ != MenuKind::check)
    return std::unexpected("menu item " + item->id() + " has no check mark");
  // Setting the mark an item already has returns without telling observers.
  if ((*node)->checked_ == checked) return {};
  (*node)->checked_ = checked;
  item_changed(**node);
  return {};
}

std::expected<void, std::string> MenuModel::set_label(const MenuItemPtr& item,
                                                      std::string_view label) {
  auto node = node_of(item);
  if (!node) return std::unexpected(node.error());
  (*node)->label_ = label;
  // Unlike set_checked, an unchanged label still notifies observers.
  item_changed(**node);
  return {};
}

std::expected<std::vector<MenuItemPtr>, std::string> MenuModel::items_of(
    const MenuItemPtr& submenu) const {
  auto parent = submenu_of(submenu);
  if (!parent) return std::unexpected(parent.error());
  const auto& children = (*parent)->children_;
  // A fresh vector of base handles is returned, so later edits of the submenu do not change the
  // caller's list.
  return std::vector<MenuItemPtr>(children.begin(), children.end());
}

std::expected<std::pair<MenuNodePtr, MenuNodePtr>, std::string> MenuModel::submenu_and_item(
    const MenuItemPtr& submenu, const MenuItemPtr& item) const {
  auto parent = submenu_of(submenu);
  if (!parent) return std::unexpected(parent.error());
  auto child = node_of(item);
  if (!child) return std::unexpected(child.error());
  return std::pair(*parent, *child);
}

std::expected<void, std::string> MenuModel::remove(const MenuItemPtr& submenu,
                                                   const MenuItemPtr& item) {
  auto nodes = submenu_and_item(submenu, item);
  if (!nodes) return std::unexpected(nodes.error());
  auto& [parent, child] = *nodes;
  // The search is by pointer within this submenu, so an item placed in another submenu is refused
  // here even though it is marked as in a menu.
  auto found = std::find(parent->children_.begin(), parent->children_.end(), child);
  if (found == parent->children_.end())
    return std::unexpected("menu item " + item->id() + " is not in " + submenu->id());
  parent->children_.erase(found);
  // Clearing the flag lets the same item be appended again, here or elsewhere.
  child->in_menu_ = false;
  layout_changed(*parent);
  return {};
}

std::expected<void, std::string> MenuModel::append(const MenuItemPtr& submenu,
                                                   const MenuItemPtr& item) {
  auto nodes = submenu_and_item(submenu, item);
  if (!nodes) return std::unexpected(nodes.error());
  auto& [parent, child] = *nodes;
  // An item sits in at most one submenu at a time, and this also refuses appending it twice to the
  // same one.
  if (child->in_menu_) return std::unexpected("menu item " + item->id() + " is already in a menu");
  child->in_menu_ = true;
  parent->children_.push_back(child);
  layout_changed(*parent);
  return {};
}

std::expected<void, std::string> MenuModel::set_top_level(const std::vector<MenuItemPtr>& items) {
  // An empty list leaves the root empty, so the call can be made again.
  if (!root_->children_.empty()) return std::unexpected("the tray menu is already built");
  std::vector<MenuNodePtr> nodes;
  for (const auto& item : items) {
    auto node = node_of(item);
    if (!node) return std::unexpected(node.error());
    // Duplicates within `items` are caught against the nodes collected so far. Because every item
    // is checked before any is marked, a failing call changes nothing.
    if ((*node)->in_menu_ || std::find(nodes.begin(), nodes.end(), *node) != nodes.end())
      return std::unexpected("menu item " + item->id() + " is already in a menu");
    nodes.push_back(*node);
  }
  for (auto& node : nodes) {
    node->in_menu_ = true;
    root_->children_.push_back(std::move(node));
  }
  // No notice: nothing has read the menu before it is first built.
  return {};
}

void MenuModel::activate(MenuNode& item) {
  // Choosing a submenu entry reaches no handler.
  if (item.kind_ == MenuKind::submenu) return;
  if (item.kind_ == MenuKind::check) {
    item.checked_ = !item.checked_;
    item_changed(item);
  }
  // Copies: the handler may rebuild the menu that holds this item, or replace itself.
  MenuEventHandler handler = handler_;
  std::string id = item.id_;
  // The handler is empty until set_handler is given one.
  if (handler) handler(id);
}

void MenuModel::item_changed(const MenuNode& item) {
  // Observers are called in the order they were added.
  for (auto* observer : observers_) observer->item_changed(item);
}

void MenuModel::layout_changed(const MenuNode& parent) {
  for (auto* observer : observers_) observer->layout_changed(parent);
}

}  // namespace brumeau::webshell
