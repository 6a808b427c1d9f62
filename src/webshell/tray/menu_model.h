#pragma once
// The tray menu as plain data: numbered items with their labels, check marks and submenus. The
// `Shell` menu calls edit it, the D-Bus menu server reads it, and GTK widgets are made from it only
// for the fallback tray icon. No toolkit here: the menu and its server work without a display.
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "webshell/shell.h"

namespace brumeau::webshell {

enum class MenuKind { item, check, submenu };

class MenuModel;

// One item; the shell's handle behind MenuItemPtr.
class MenuNode final : public MenuItem {
 public:
  const std::string& id() const override { return id_; }
  // The item's number in the menu published over D-Bus; 0 is the menu itself.
  std::int32_t number() const { return number_; }
  const std::string& label() const { return label_; }
  bool enabled() const { return enabled_; }
  MenuKind kind() const { return kind_; }
  bool checked() const { return checked_; }
  // A submenu's items, in order. A double-ended queue: a submenu is emptied from the front.
  const std::deque<std::shared_ptr<MenuNode>>& children() const { return children_; }
  bool in_menu() const { return in_menu_; }

 private:
  friend class MenuModel;
  MenuNode(const MenuModel* owner, std::int32_t number, std::string_view id, std::string_view label,
           bool enabled, MenuKind kind, bool checked)
      : owner_(owner),
        number_(number),
        id_(id),
        label_(label),
        enabled_(enabled),
        kind_(kind),
        checked_(checked) {}

  const MenuModel* owner_;
  std::int32_t number_;
  std::string id_;
  std::string label_;
  bool enabled_;
  MenuKind kind_;
  bool checked_;
  bool in_menu_ = false;
  std::deque<std::shared_ptr<MenuNode>> children_;
};
using MenuNodePtr = std::shared_ptr<MenuNode>;

// Told of every change, on the thread that made it (the main thread).
class MenuObserver {
 public:
  virtual ~MenuObserver() = default;
  virtual void item_changed(const MenuNode& item) = 0;
  virtual void layout_changed(const MenuNode& parent) = 0;
};

class MenuModel {
 public:
  MenuModel();
  MenuModel(const MenuModel&) = delete;
  MenuModel& operator=(const MenuModel&) = delete;

  // The menu itself: number 0, whose children are the top-level items.
  const MenuNode& root() const { return *root_; }
  MenuNodePtr create(std::string_view id, std::string_view label, bool enabled, MenuKind kind,
                     bool checked = false);
  // The item `number` (0: the menu itself), or nothing when no live item has it.
  MenuNodePtr find(std::int32_t number) const;

  // `item` as an item of this menu, or why it is not one.
  std::expected<MenuNodePtr, std::string> node_of(const MenuItemPtr& item) const;
  std::expected<bool, std::string> is_checked(const MenuItemPtr& item) const;
  std::expected<void, std::string> set_checked(const MenuItemPtr& item, bool checked);
  std::expected<void, std::string> set_label(const MenuItemPtr& item, std::string_view label);
  std::expected<std::vector<MenuItemPtr>, std::string> items_of(const MenuItemPtr& submenu) const;
  std::expected<void, std::string> remove(const MenuItemPtr& submenu, const MenuItemPtr& item);
  std::expected<void, std::string> append(const MenuItemPtr& submenu, const MenuItemPtr& item);
  // Makes `items` the top-level menu, once.
  std::expected<void, std::string> set_top_level(const std::vector<MenuItemPtr>& items);

  // Activations reach `handler` with the item's id.
  void set_handler(MenuEventHandler handler) { handler_ = std::move(handler); }
  // The user chose `item`: a check item's mark flips, then the handler hears of it.
  void activate(MenuNode& item);

  // The layout's revision as hosts were last told it; the server advances it once for each batch
  // of layout changes it announces.
  std::uint32_t revision() const { return revision_; }
  void advance_revision() { ++revision_; }

  void add_observer(MenuObserver* observer) { observers_.push_back(observer); }
  void remove_observer(MenuObserver* observer) { std::erase(observers_, observer); }

 private:
  std::expected<MenuNodePtr, std::string> submenu_of(const MenuItemPtr& item) const;
  std::expected<std::pair<MenuNodePtr, MenuNodePtr>, std::string> submenu_and_item(
      const MenuItemPtr& submenu, const MenuItemPtr& item) const;
  void item_changed(const MenuNode& item);
  void layout_changed(const MenuNode& parent);
  std::int32_t next_number();

  MenuNodePtr root_;
  std::unordered_map<std::int32_t, std::weak_ptr<MenuNode>> numbered_;
  // Items let go of are forgotten in sweeps, each when the table has doubled since the last.
  size_t sweep_at_ = 64;
  std::int32_t last_number_ = 0;
  std::uint32_t revision_ = 1;
  MenuEventHandler handler_;
  std::vector<MenuObserver*> observers_;
};

}  // namespace brumeau::webshell
