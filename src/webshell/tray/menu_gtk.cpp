#include "webshell/tray/menu_gtk.h"

#include <string>

namespace brumeau::webshell {

namespace {

constexpr const char* NUMBER_KEY = "brumeau-menu-number";

void take_out_of_parent(GtkWidget* widget) {
  if (GtkWidget* parent = gtk_widget_get_parent(widget))
    gtk_container_remove(GTK_CONTAINER(parent), widget);
}

}  // namespace

GtkMenuView::GtkMenuView(MenuModel& model)
    : model_(model), root_(GTK_MENU(g_object_ref_sink(gtk_menu_new()))) {
  model_.add_observer(this);
}

GtkMenuView::~GtkMenuView() {
  model_.remove_observer(this);
  for (auto& [number, widget] : widgets_) release(widget);
  gtk_widget_destroy(GTK_WIDGET(root_));
  g_object_unref(root_);
}

void GtkMenuView::release(Widget& widget) {
  // A widget whose menu was destroyed first has lost its handlers already.
  if (widget.activate_handler &&
      g_signal_handler_is_connected(widget.item, widget.activate_handler))
    g_signal_handler_disconnect(widget.item, widget.activate_handler);
  gtk_widget_destroy(widget.item);
  if (widget.submenu) g_object_unref(widget.submenu);
  g_object_unref(widget.item);
}

void GtkMenuView::on_activate(GtkMenuItem* item, gpointer self) {
  auto* view = static_cast<GtkMenuView*>(self);
  const auto number = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), NUMBER_KEY));
  // GTK has flipped a check item's own mark already; the model's flips with it and the widget is
  // then set to the model's, which it already shows.
  if (auto node = view->model_.find(number)) view->model_.activate(*node);
}

GtkMenuView::Widget& GtkMenuView::widget_for(const MenuNodePtr& node) {
  auto found = widgets_.find(node->number());
  if (found != widgets_.end()) {
    if (found->second.node.lock() == node) return found->second;
    // The number went round to a new item before the old one's widget was let go of.
    release(found->second);
    widgets_.erase(found);
  }
  Widget widget;
  widget.node = node;
  const std::string& label = node->label();
  GtkWidget* item = node->kind() == MenuKind::check
                        ? gtk_check_menu_item_new_with_label(label.c_str())
                        : gtk_menu_item_new_with_label(label.c_str());
  widget.item = GTK_WIDGET(g_object_ref_sink(item));
  g_object_set_data(G_OBJECT(item), NUMBER_KEY, GINT_TO_POINTER(node->number()));
  if (node->kind() == MenuKind::submenu) {
    widget.submenu = GTK_MENU(g_object_ref_sink(gtk_menu_new()));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), GTK_WIDGET(widget.submenu));
    stale_.insert(node->number());
  }
  // The first mark is set before the handler is connected: GTK sets it by activating the item,
  // which is not the user's choice.
  show(widget, *node);
  if (node->kind() != MenuKind::submenu)
    widget.activate_handler = g_signal_connect(item, "activate", G_CALLBACK(on_activate), this);
  return widgets_.emplace(node->number(), widget).first->second;
}

void GtkMenuView::show(const Widget& widget, const MenuNode& node) {
  GtkMenuItem* item = GTK_MENU_ITEM(widget.item);
  const char* shown = gtk_menu_item_get_label(item);
  if (!shown || node.label() != shown) gtk_menu_item_set_label(item, node.label().c_str());
  gtk_widget_set_sensitive(widget.item, node.enabled());
  if (node.kind() != MenuKind::check) return;
  // GTK changes a check mark by activating the item; that is not the user's choice either.
  if (widget.activate_handler) g_signal_handler_block(widget.item, widget.activate_handler);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget.item), node.checked());
  if (widget.activate_handler) g_signal_handler_unblock(widget.item, widget.activate_handler);
}

void GtkMenuView::item_changed(const MenuNode& item) {
  auto found = widgets_.find(item.number());
  if (found != widgets_.end()) show(found->second, item);
}

void GtkMenuView::layout_changed(const MenuNode& parent) { stale_.insert(parent.number()); }

void GtkMenuView::fill(GtkMenu* menu, const MenuNode& parent) {
  GtkContainer* container = GTK_CONTAINER(menu);
  GList* old = gtk_container_get_children(container);
  for (GList* node = old; node; node = node->next)
    gtk_container_remove(container, GTK_WIDGET(node->data));
  g_list_free(old);
  // Filled from the back, each widget at the head of GTK's list.
  const auto& children = parent.children();
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    GtkWidget* item = widget_for(*it).item;
    take_out_of_parent(item);
    gtk_menu_shell_insert(GTK_MENU_SHELL(menu), item, 0);
    gtk_widget_show(item);
  }
}

void GtkMenuView::sync() {
  if (stale_.empty()) return;
  while (!stale_.empty()) {
    const std::int32_t number = *stale_.begin();
    stale_.erase(stale_.begin());
    auto node = model_.find(number);
    if (!node) continue;
    GtkMenu* menu = root_;
    if (number != 0) {
      // A submenu without a widget yet is laid out when its widget is made.
      auto found = widgets_.find(number);
      if (found == widgets_.end() || !found->second.submenu) continue;
      menu = found->second.submenu;
    }
    fill(menu, *node);
  }
  // The widgets of items that left the menu, or were let go of, go too.
  for (auto it = widgets_.begin(); it != widgets_.end();) {
    auto node = it->second.node.lock();
    if (node && node->in_menu()) {
      ++it;
      continue;
    }
    release(it->second);
    it = widgets_.erase(it);
  }
}

}  // namespace brumeau::webshell
