/*
 * Acts as a tray host on the private bus. It asks the StatusNotifierWatcher for the registered
 * items, finds which connection serves an item's Menu property, then reads the menu with the
 * dbusmenu GetLayout method and sends clicks with Event. Tray::find must succeed before layout,
 * entry or click, because it fills in the name and path those calls use. menu_entry turns each
 * layout node into a MenuEntry tree by recursion.
 */
#pragma once
// The program's tray menu as a tray host sees it: found through the StatusNotifier watcher, read
// and clicked over dbusmenu.
#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

#include "support/bus.h"
#include "support/shell_mock.h"
#include "support/temp.h"

namespace brumeau::test {

// The items the StatusNotifier watcher on `bus` holds.
inline std::vector<std::string> registered_items(PrivateBus& bus) {
  auto reply = call_method(
      bus.connection(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"));
  std::vector<std::string> items;
  // A missing watcher or property gives an empty list.
  if (!reply.reply) return items;
  GVariant* boxed = nullptr;
  g_variant_get(reply.reply, "(v)", &boxed);
  gsize count = 0;
  // g_variant_get_strv returns a new array of strings borrowed from boxed, so only the array
  // itself is freed, and before boxed is released.
  const char** names = g_variant_get_strv(boxed, &count);
  for (gsize i = 0; i < count; ++i) items.emplace_back(names[i]);
  g_free(names);
  g_variant_unref(boxed);
  return items;
}

struct MenuEntry {
  int id = 0;
  std::string label;
  // Stays -1 when the item has no toggle-state property.
  int toggle_state = -1;
  std::vector<MenuEntry> children;
};

inline MenuEntry menu_entry(GVariant* node) {
  MenuEntry entry;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // A dbusmenu node is (id, properties, children); the @ forms return new references, which are
  // released at the end.
  g_variant_get(node, "(i@a{sv}@av)", &entry.id, &props, &children);
  const char* label = nullptr;
  if (g_variant_lookup(props, "label", "&s", &label)) entry.label = label;
  g_variant_lookup(props, "toggle-state", "i", &entry.toggle_state);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Each child is boxed in a variant and is unwrapped before the recursion.
    GVariant* child = g_variant_get_variant(boxed);
    entry.children.push_back(menu_entry(child));
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return entry;
}

class Tray {
 public:
  explicit Tray(PrivateBus& bus) : bus_(bus) {}

  bool find(std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    return wait_until(
        [&] {
          auto items = call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                            "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.kde.StatusNotifierWatcher",
                                          "RegisteredStatusNotifierItems"));
          if (!items.reply) return false;
          GVariant* boxed = nullptr;
          g_variant_get(items.reply, "(v)", &boxed);
          gsize count = 0;
          const char** registered = g_variant_get_strv(boxed, &count);
          // Only the first registered item is looked at; an empty list or empty entry means
          // another poll.
          std::string first = count > 0 ? registered[0] : "";
          g_free(registered);
          g_variant_unref(boxed);
          if (first.empty()) return false;
          std::vector<std::string> names{first};
          std::string path = "/StatusNotifierItem";
          // An entry that starts with '/' is an object path with no bus name, so every unique name
          // on the bus is tried at that path. Otherwise the entry is the bus name and the path is
          // /StatusNotifierItem.
          if (first.starts_with('/')) {
            path = first;
            names = unique_names(bus_);
          }
          for (const auto& name : names) {
            auto menu = call(name, path, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
            // The first name whose Menu property can be read wins, and that property's value is
            // the dbusmenu object path.
            if (!menu.reply) continue;
            g_variant_get(menu.reply, "(v)", &boxed);
            name_ = name;
            path_ = g_variant_get_string(boxed, nullptr);
            g_variant_unref(boxed);
            return true;
          }
          return false;
        },
        limit);
  }

  // The menu's top-level entries, each with its submenu.
  std::vector<MenuEntry> layout() {
    const char* none[] = {nullptr};
    auto reply = call(name_, path_, "com.canonical.dbusmenu", "GetLayout",
                      g_variant_new("(ii^as)", 0, -1, none));
    if (!reply.reply) return {};
    // The reply is (revision, layout), so child 1 is the root node, and its children are the
    // top-level entries.
    GVariant* root = g_variant_get_child_value(reply.reply, 1);
    MenuEntry top = menu_entry(root);
    g_variant_unref(root);
    return top.children;
  }
  std::optional<MenuEntry> entry(const std::string& label) {
    // Only top-level entries are searched, and the first one with that label is returned.
    for (auto& e : layout())
      if (e.label == label) return e;
    return std::nullopt;
  }
  bool click(int id) {
    return call(name_, path_, "com.canonical.dbusmenu", "Event",
                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u))
               .reply != nullptr;
  }

 private:
  CallResult call(const std::string& name, const std::string& path, const std::string& interface,
                  const std::string& method, GVariant* args) {
    return call_method(bus_.connection(), name, path, interface, method, args);
  }
  PrivateBus& bus_;
  std::string name_;
  std::string path_;
};

}  // namespace brumeau::test
