#pragma once
// The tray menu as tray hosts read it: the com.canonical.dbusmenu interface, served straight from
// the shell's own menu items. Every request and every change notice costs one pass over the items
// it concerns, whatever the size of the menu; the toolkit's own bridge to dbusmenu searches and
// copies a menu's item list for each item it takes in, which made a long recent submenu freeze the
// start for seconds.
#include <gio/gio.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "webshell/shell.h"

namespace brumeau::webshell {

class GtkMenuEntry;

class MenuExport {
 public:
  MenuExport() = default;
  MenuExport(const MenuExport&) = delete;
  MenuExport& operator=(const MenuExport&) = delete;
  ~MenuExport();

  // Serves the menu whose top-level items are `*roots` at `path` on `connection`. `roots` must
  // outlive the export or the next `withdraw`.
  std::expected<void, std::string> publish(GDBusConnection* connection, const std::string& path,
                                           const std::vector<MenuItemPtr>* roots);
  void withdraw();
  const std::string& path() const { return path_; }

  // Makes `entry` known by its id, for events and property requests, and follows its check mark.
  void remember(const std::shared_ptr<GtkMenuEntry>& entry);
  // Tells hosts, once the main loop is idle, that the item changed or that a submenu's items did.
  void item_changed(const GtkMenuEntry& entry);
  void item_changed(std::int32_t id);
  void layout_changed(const GtkMenuEntry& parent);

  // The parts of the protocol, for the bus vtable.
  void handle_call(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation);
  GVariant* property(const char* name);

 private:
  std::shared_ptr<GtkMenuEntry> find(std::int32_t id) const;
  template <typename Items>
  GVariant* layout_node(std::int32_t id, const Items& children, GVariant* properties, int depth,
                        const std::vector<std::string>& names) const;
  GVariant* layout_of(const GtkMenuEntry& entry, int depth,
                      const std::vector<std::string>& names) const;
  // The properties of item `id` (0: the menu itself), or nothing when there is no such item.
  GVariant* properties_of(std::int32_t id, const std::vector<std::string>& names,
                          bool explicit_defaults) const;
  template <typename Items>
  void all_properties(const Items& items, const std::vector<std::string>& names,
                      GVariantBuilder* out) const;
  void schedule_flush();
  static gboolean flush_now(gpointer data);
  void flush();
  void click_later(std::int32_t id);

  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;
  std::string path_;
  const std::vector<MenuItemPtr>* roots_ = nullptr;
  std::unordered_map<std::int32_t, std::weak_ptr<GtkMenuEntry>> entries_;
  std::uint32_t revision_ = 1;
  std::set<std::int32_t> changed_items_;
  std::set<std::int32_t> changed_parents_;
  guint flush_source_ = 0;
  // Checked by clicks queued for the main loop, which may run after the export is gone.
  std::shared_ptr<MenuExport*> alive_ = std::make_shared<MenuExport*>(this);
};

// The text dbusmenu shows for a plain label: an underscore marks an access key there, so each one
// of the label is doubled.
std::string dbusmenu_label(std::string_view text);

}  // namespace brumeau::webshell
