#pragma once
// GTK widgets made from the menu model, for the old-style tray icon that opens a menu of its own
// where no StatusNotifier host runs. Nothing is made until that menu is first brought up to date;
// afterwards an item's widget follows its item at once, and a submenu's list of widgets is rebuilt
// when the menu is about to be shown, since GTK appends to a menu in time proportional to its
// length.
#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>

#include "webshell/tray/menu_model.h"

namespace brumeau::webshell {

class GtkMenuView final : public MenuObserver {
 public:
  explicit GtkMenuView(MenuModel& model);
  GtkMenuView(const GtkMenuView&) = delete;
  GtkMenuView& operator=(const GtkMenuView&) = delete;
  ~GtkMenuView() override;

  // The top-level menu; empty until the first `sync`.
  GtkMenu* menu() const { return root_; }
  // Brings the widgets up to date with the model. Main thread.
  void sync();

  void item_changed(const MenuNode& item) override;
  void layout_changed(const MenuNode& parent) override;

 private:
  struct Widget {
    std::weak_ptr<MenuNode> node;
    GtkWidget* item = nullptr;
    GtkMenu* submenu = nullptr;
    gulong activate_handler = 0;
  };
  Widget& widget_for(const MenuNodePtr& node);
  void show(const Widget& widget, const MenuNode& node);
  void fill(GtkMenu* menu, const MenuNode& parent);
  void release(Widget& widget);
  static void on_activate(GtkMenuItem* item, gpointer self);

  MenuModel& model_;
  GtkMenu* root_;
  std::unordered_map<std::int32_t, Widget> widgets_;
  // The menus whose items changed since their widgets were laid out; the top level to begin with.
  std::set<std::int32_t> stale_{0};
};

}  // namespace brumeau::webshell
