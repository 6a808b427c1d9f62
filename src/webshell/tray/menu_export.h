#pragma once
// The tray menu as tray hosts read it: the com.canonical.dbusmenu interface, served straight from
// the menu model, with no toolkit call. Every request and every change notice costs one pass over
// the items it concerns, whatever the size of the menu; the toolkit's own bridge to dbusmenu
// searches and copies a menu's item list for each item it takes in, which made a long recent
// submenu freeze the start for seconds. A call that names an item many times costs what naming it
// once costs: any program of the session may send one.
#include <gio/gio.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "util/glib_ptr.h"
#include "webshell/tray/menu_model.h"

namespace brumeau::webshell {

class MenuExport final : public MenuObserver {
 public:
  // Work left for later (change notices, clicks) goes through `post_to_main`, the shell's
  // main-thread queue; `run_blocking`, the shell's pool, lets go of long calls' arguments.
  using Poster = std::function<void(std::function<void()>)>;
  MenuExport(MenuModel& model, Poster post_to_main, Poster run_blocking = {});
  MenuExport(const MenuExport&) = delete;
  MenuExport& operator=(const MenuExport&) = delete;
  ~MenuExport() override;

  // Serves the model at `path` on `connection`; `text_direction` is "ltr" or "rtl".
  std::expected<void, std::string> publish(GDBusConnection* connection, const std::string& path,
                                           std::string text_direction = "ltr");
  void withdraw();
  const std::string& path() const { return path_; }

  // Hosts are told once per main-loop turn of the items and submenus that changed in it.
  void item_changed(const MenuNode& item) override;
  void layout_changed(const MenuNode& parent) override;

  // The parts of the protocol, for the bus vtable.
  void handle_call(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation);
  GVariant* property(const char* name);

 private:
  void get_layout(GVariant* parameters, GDBusMethodInvocation* invocation);
  void get_group_properties(GVariant* parameters, GDBusMethodInvocation* invocation);
  void get_property(GVariant* parameters, GDBusMethodInvocation* invocation);
  void event(GVariant* parameters, GDBusMethodInvocation* invocation);
  void event_group(GVariant* parameters, GDBusMethodInvocation* invocation);
  void about_to_show(GVariant* parameters, GDBusMethodInvocation* invocation);
  void about_to_show_group(GVariant* parameters, GDBusMethodInvocation* invocation);
  // Whether `id` names the menu itself or one of its items.
  bool exists(std::int32_t id) const;
  void schedule_flush();
  void flush();
  void click_after_reply(std::vector<std::int32_t> ids);
  void release_off_main(GDBusMethodInvocation* invocation);

  MenuModel& model_;
  Poster post_to_main_;
  Poster run_blocking_;
  util::GPtr<GDBusConnection> connection_;
  guint registration_ = 0;
  std::string path_;
  std::string text_direction_ = "ltr";
  std::set<std::int32_t> changed_items_;
  std::set<std::int32_t> changed_parents_;
  bool flush_posted_ = false;
  // Checked by the jobs left for the main loop, which may run after the export is gone.
  std::shared_ptr<MenuExport*> alive_ = std::make_shared<MenuExport*>(this);
};

// The text dbusmenu shows for a plain label: an underscore marks an access key there, so each one
// of the label is doubled.
std::string dbusmenu_label(std::string_view text);

}  // namespace brumeau::webshell
