// The tray menu over com.canonical.dbusmenu (version 3 of the protocol), read from the shell's
// menu items when a host asks. Everything here runs on the main thread: the bus calls arrive in
// the main context the object was registered from.
#include "webshell/menu_export.h"

#include <algorithm>
#include <climits>

#include "webshell/app_private.h"

namespace brumeau::webshell {

namespace {

constexpr const char* INTERFACE = "com.canonical.dbusmenu";
// Names the object data in which a check item's widget carries its menu id, for the toggled
// handler in remember.
constexpr const char* MENU_ID_KEY = "brumeau-menu-id";

constexpr const char* INTROSPECTION = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

// Parses the introspection once and keeps a reference to its only interface for the life of the
// program. The node is released, since the interface holds its own reference.
GDBusInterfaceInfo* interface_info() {
  static GDBusInterfaceInfo* info = [] {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr);
    GDBusInterfaceInfo* found = g_dbus_interface_info_ref(node->interfaces[0]);
    g_dbus_node_info_unref(node);
    return found;
  }();
  return info;
}

// `data` is the MenuExport passed at registration in publish. The destructor withdraws that
// registration before the object goes away.
void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  static_cast<MenuExport*>(data)->handle_call(method, parameters, invocation);
}

// A null from property() is reported as an unknown-property error.
GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                      GError** error, gpointer data) {
  GVariant* value = static_cast<MenuExport*>(data)->property(name);
  if (!value)
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return value;
}

// There is no setter, as all four properties are declared read-only.
const GDBusInterfaceVTable VTABLE = {on_method, on_property, nullptr, {}};

// The &s format borrows each string from `array`, so the names are copied here and the caller may
// unref the array once this returns.
std::vector<std::string> string_list(GVariant* array) {
  std::vector<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const char* name = nullptr;
  while (g_variant_iter_next(&iter, "&s", &name)) out.emplace_back(name);
  return out;
}

// An empty name list means every property, so a host that names none gets them all.
bool wanted(const std::vector<std::string>& names, std::string_view name) {
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

// The properties of one item, as a{sv}. Properties at their default (enabled, visible) are left
// out, as hosts expect, unless `explicit_defaults` asks for them: a change notice must say when a
// property went back to its default.
GVariant* item_properties(const GtkMenuEntry& entry, const std::vector<std::string>& names,
                          bool explicit_defaults = false) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
  GtkWidget* widget = entry.widget();
  if (wanted(names, "label")) {
    // A null label is sent as an empty string.
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    g_variant_builder_add(&props, "{sv}", "label",
                          g_variant_new_string(dbusmenu_label(label ? label : "").c_str()));
  }
  const bool enabled = gtk_widget_get_sensitive(widget);
  // Example: asked for all properties, an enabled item sends no "enabled" key while a disabled one
  // sends enabled=false.
  if (wanted(names, "enabled") && (!enabled || explicit_defaults))
    g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(enabled));
  const bool visible = gtk_widget_get_visible(widget);
  if (wanted(names, "visible") && (!visible || explicit_defaults))
    g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(visible));
  if (entry.check()) {
    if (wanted(names, "toggle-type"))
      g_variant_builder_add(&props, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
    if (wanted(names, "toggle-state")) {
      const bool active = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
      // The protocol's toggle-state is an int32: 1 for checked, 0 for not.
      g_variant_builder_add(&props, "{sv}", "toggle-state", g_variant_new_int32(active ? 1 : 0));
    }
  }
  // Only items with a submenu announce children-display, which tells the host that the item opens
  // a submenu.
  if (entry.submenu() && wanted(names, "children-display"))
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  return g_variant_builder_end(&props);
}

// The menu itself (id 0) carries only children-display.
GVariant* root_properties(const std::vector<std::string>& names) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
  if (wanted(names, "children-display"))
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  return g_variant_builder_end(&props);
}

// Every request naming an unknown id is answered with this invalid-args error.
void no_such_item(GDBusMethodInvocation* invocation, std::int32_t id) {
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                        "no menu item %d", id);
}

// The empty list handle_call walks while no roots are published.
const std::vector<MenuItemPtr> NO_ITEMS;

}  // namespace

// Example: "Save_as" becomes "Save__as". The output starts reserved at the input's size and grows
// by one for each underscore.
std::string dbusmenu_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// Withdrawing first stops bus calls from reaching this object. The pending flush source is removed
// because flush_now holds a raw pointer to the export. The toggled handlers of items still alive
// are disconnected for the same reason. Queued clicks are covered by alive_, which is destroyed
// with the object.
MenuExport::~MenuExport() {
  withdraw();
  if (flush_source_) g_source_remove(flush_source_);
  for (auto& [id, weak] : entries_) {
    if (auto entry = weak.lock()) g_signal_handlers_disconnect_by_data(entry->widget(), this);
  }
}

std::expected<void, std::string> MenuExport::publish(GDBusConnection* connection,
                                                     const std::string& path,
                                                     const std::vector<MenuItemPtr>* roots) {
  // Publishing again withdraws the earlier registration first, so one export serves at most one
  // path.
  withdraw();
  GError* raw_error = nullptr;
  registration_ = g_dbus_connection_register_object(connection, path.c_str(), interface_info(),
                                                    &VTABLE, this, nullptr, &raw_error);
  // On failure the export stays withdrawn, keeping no connection and no roots.
  if (registration_ == 0) {
    ErrorPtr error(raw_error);
    return std::unexpected("cannot publish the tray menu: " + std::string(error->message));
  }
  // The connection stays referenced for as long as the registration lasts and is released in
  // withdraw.
  connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
  path_ = path;
  roots_ = roots;
  return {};
}

void MenuExport::withdraw() {
  // Each step checks its own state, so calling this twice, or before any publish, does nothing
  // more.
  if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
  registration_ = 0;
  if (connection_) g_object_unref(connection_);
  connection_ = nullptr;
  roots_ = nullptr;
}

void MenuExport::remember(const std::shared_ptr<GtkMenuEntry>& entry) {
  // Only a weak reference is kept, so the export never keeps a removed item alive. A later entry
  // with the same id replaces the earlier one.
  entries_[entry->menu_id()] = entry;
  if (!entry->check()) return;
  // GTK changes the mark itself when the item is activated; hosts must hear of it.
  // The handler holds the item's number, not the entry, which it would keep alive.
  g_object_set_data(G_OBJECT(entry->widget()), MENU_ID_KEY, GINT_TO_POINTER(entry->menu_id()));
  // The handler's data is the export itself, which is what the destructor disconnects it by.
  g_signal_connect(entry->widget(), "toggled",
                   G_CALLBACK(+[](GtkCheckMenuItem* widget, gpointer data) {
                     static_cast<MenuExport*>(data)->item_changed(
                         GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), MENU_ID_KEY)));
                   }),
                   this);
}

void MenuExport::item_changed(const GtkMenuEntry& entry) { item_changed(entry.menu_id()); }

// Changes are only collected in a set, so several changes to one item before the loop goes idle
// send a single notice.
void MenuExport::item_changed(std::int32_t id) {
  changed_items_.insert(id);
  schedule_flush();
}

// The parent's id is recorded, not the item's; flush turns it into a LayoutUpdated signal.
void MenuExport::layout_changed(const GtkMenuEntry& parent) {
  changed_parents_.insert(parent.menu_id());
  schedule_flush();
}

// Gives null both for an id never remembered and for an item that has since been destroyed.
std::shared_ptr<GtkMenuEntry> MenuExport::find(std::int32_t id) const {
  auto found = entries_.find(id);
  return found == entries_.end() ? nullptr : found->second.lock();
}

// Builds one (id, properties, children) node. `depth` counts the levels still to include: depth 0
// gives the node with no children, and depth 1 at the root lists the top-level items with empty
// child lists. Children that are not GtkMenuEntry items are left out. `properties` is a floating
// value that the @ format takes over.
template <typename Items>
GVariant* MenuExport::layout_node(std::int32_t id, const Items& children, GVariant* properties,
                                  int depth, const std::vector<std::string>& names) const {
  GVariantBuilder nodes;
  g_variant_builder_init(&nodes, G_VARIANT_TYPE("av"));
  if (depth != 0) {
    for (const auto& child : children) {
      auto entry = std::dynamic_pointer_cast<GtkMenuEntry>(child);
      if (entry) g_variant_builder_add(&nodes, "v", layout_of(*entry, depth - 1, names));
    }
  }
  return g_variant_new("(i@a{sv}av)", id, properties, &nodes);
}

GVariant* MenuExport::layout_of(const GtkMenuEntry& entry, int depth,
                                const std::vector<std::string>& names) const {
  return layout_node(entry.menu_id(), entry.children(), item_properties(entry, names), depth,
                     names);
}

// Id 0 is answered for the menu itself, even while nothing is published.
GVariant* MenuExport::properties_of(std::int32_t id, const std::vector<std::string>& names,
                                    bool explicit_defaults) const {
  if (id == 0) return root_properties(names);
  auto entry = find(id);
  return entry ? item_properties(*entry, names, explicit_defaults) : nullptr;
}

// Walks the items depth first, each item followed by its submenu's items. GetGroupProperties with
// no ids therefore lists every item but never the root.
template <typename Items>
void MenuExport::all_properties(const Items& items, const std::vector<std::string>& names,
                                GVariantBuilder* out) const {
  for (const auto& item : items) {
    auto entry = std::dynamic_pointer_cast<GtkMenuEntry>(item);
    if (!entry) continue;
    g_variant_builder_add(out, "(i@a{sv})", entry->menu_id(), item_properties(*entry, names));
    if (entry->submenu()) all_properties(entry->children(), names, out);
  }
}

void MenuExport::handle_call(const char* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation) {
  const std::string_view name = method;
  // Before publish and after withdraw, requests see an empty menu rather than failing.
  const auto& roots = roots_ ? *roots_ : NO_ITEMS;
  if (name == "GetLayout") {
    std::int32_t parent = 0;
    std::int32_t depth = -1;
    GVariant* wanted_names = nullptr;
    // The @as format hands over a reference to the name array, which is released once the names
    // are copied.
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &wanted_names);
    const auto names = string_list(wanted_names);
    g_variant_unref(wanted_names);
    // Any negative depth means the whole tree; a depth past the menu's own is the whole tree too.
    const int limit = depth < 0 ? INT_MAX : depth;
    GVariant* layout = nullptr;
    if (parent == 0) {
      // Parent 0 is the menu itself, built from the top-level items as they stand at this call.
      layout = layout_node(0, roots, root_properties(names), limit, names);
    } else if (auto entry = find(parent)) {
      layout = layout_of(*entry, limit, names);
    } else {
      no_such_item(invocation, parent);
      return;
    }
    // The floating layout is taken over by the reply. revision_ lets the host match it against
    // LayoutUpdated signals.
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(u@(ia{sv}av))", revision_, layout));
  } else if (name == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* wanted_names = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, &wanted_names);
    const auto names = string_list(wanted_names);
    g_variant_unref(wanted_names);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    if (g_variant_n_children(ids) == 0) {
      // No ids: every item of the menu.
      all_properties(roots, names, &out);
    } else {
      GVariantIter iter;
      g_variant_iter_init(&iter, ids);
      std::int32_t id = 0;
      while (g_variant_iter_next(&iter, "i", &id)) {
        // Unknown or destroyed ids are skipped, not reported, so the reply lists only ids that
        // exist.
        if (GVariant* props = properties_of(id, names, false))
          g_variant_builder_add(&out, "(i@a{sv})", id, props);
      }
    }
    g_variant_unref(ids);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
  } else if (name == "GetProperty") {
    std::int32_t id = 0;
    const char* property = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &property);
    // Defaults are sent here, so asking for "enabled" on an enabled item yields true rather than
    // an error.
    GVariant* props = properties_of(id, {property}, true);
    if (!props) {
      no_such_item(invocation, id);
      return;
    }
    // The properties are floating; sinking them makes them owned, so the unref below frees them
    // after the lookup.
    g_variant_ref_sink(props);
    GVariant* value = g_variant_lookup_value(props, property, nullptr);
    g_variant_unref(props);
    // A property the item lacks, such as toggle-type on a plain item, gives an invalid-args error.
    if (!value) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "menu item %d has no property %s", id, property);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    // The (v) format adds its own reference rather than taking this one, so the lookup's reference
    // is released here.
    g_variant_unref(value);
  } else if (name == "Event") {
    std::int32_t id = 0;
    const char* event = nullptr;
    // Passing null skips the event data and the timestamp.
    g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
    // Id 0 is always accepted. Events other than clicked are acknowledged and otherwise ignored.
    if (id != 0 && !find(id)) {
      no_such_item(invocation, id);
      return;
    }
    // The host has its answer before the item acts: an action may take its time or end the
    // program.
    if (std::string_view(event) == "clicked" && id != 0) click_later(id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "EventGroup") {
    GVariant* events = nullptr;
    g_variant_get(parameters, "(@a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    GVariantIter iter;
    g_variant_iter_init(&iter, events);
    std::int32_t id = 0;
    const char* event = nullptr;
    size_t count = 0;
    size_t failed = 0;
    // Each event is checked on its own: unknown ids are collected, and clicks on known items are
    // queued as in Event.
    while (g_variant_iter_next(&iter, "(i&svu)", &id, &event, nullptr, nullptr)) {
      ++count;
      if (id != 0 && !find(id)) {
        g_variant_builder_add(&errors, "i", id);
        ++failed;
      } else if (std::string_view(event) == "clicked" && id != 0) {
        click_later(id);
      }
    }
    g_variant_unref(events);
    // Example: if all three events name unknown ids, the call fails. If two of three do, it
    // returns those two ids and the third click still runs. An empty list returns an empty error
    // list.
    if (count > 0 && failed == count) {
      // The unused builder is cleared to free what it holds.
      g_variant_builder_clear(&errors);
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "none of the menu items exists");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
  } else if (name == "AboutToShow") {
    std::int32_t id = 0;
    g_variant_get(parameters, "(i)", &id);
    if (id != 0 && !find(id)) {
      no_such_item(invocation, id);
      return;
    }
    // The menu is always up to date: nothing to fetch before it opens.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (name == "AboutToShowGroup") {
    GVariant* ids = nullptr;
    g_variant_get(parameters, "(@ai)", &ids);
    GVariantBuilder updates;
    GVariantBuilder errors;
    g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    GVariantIter iter;
    g_variant_iter_init(&iter, ids);
    std::int32_t id = 0;
    // No item ever needs an update, so the updates list stays empty and only unknown ids are
    // reported.
    while (g_variant_iter_next(&iter, "i", &id)) {
      if (id != 0 && !find(id)) g_variant_builder_add(&errors, "i", id);
    }
    g_variant_unref(ids);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &updates, &errors));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
  }
}

// Returns a new floating value for each of the four properties and null for any other name.
GVariant* MenuExport::property(const char* name) {
  const std::string_view property = name;
  if (property == "Version") return g_variant_new_uint32(3);
  // Follows GTK's default text direction as it is at each read.
  if (property == "TextDirection")
    return g_variant_new_string(gtk_widget_get_default_direction() == GTK_TEXT_DIR_RTL ? "rtl"
                                                                                       : "ltr");
  if (property == "Status") return g_variant_new_string("normal");
  // An empty string array: no icon theme path is named.
  if (property == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

void MenuExport::click_later(std::int32_t id) {
  // Only a weak reference goes with the job. alive_ is destroyed with the export, so a click that
  // runs after that finds it expired and does nothing.
  std::weak_ptr<MenuExport*> alive = alive_;
  // The idle source owns the job, and its destroy callback frees it whether or not it ran.
  auto* job = new std::pair<std::weak_ptr<MenuExport*>, std::int32_t>(alive, id);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* job = static_cast<std::pair<std::weak_ptr<MenuExport*>, std::int32_t>*>(data);
        auto self = job->first.lock();
        if (!self) return G_SOURCE_REMOVE;
        // The item is looked up again when the job runs, since it may have been removed in
        // between.
        auto entry = (*self)->find(job->second);
        // A disabled item cannot be chosen in a host's menu, and is not chosen through the bus.
        if (entry && gtk_widget_get_sensitive(entry->widget()))
          gtk_menu_item_activate(GTK_MENU_ITEM(entry->widget()));
        return G_SOURCE_REMOVE;
      },
      job,
      +[](gpointer data) {
        delete static_cast<std::pair<std::weak_ptr<MenuExport*>, std::int32_t>*>(data);
      });
}

void MenuExport::schedule_flush() {
  // There is one idle source at a time; changes that arrive before it runs join the batch already
  // waiting.
  if (flush_source_) return;
  flush_source_ = g_idle_add(&MenuExport::flush_now, this);
}

gboolean MenuExport::flush_now(gpointer data) {
  auto* self = static_cast<MenuExport*>(data);
  // Cleared before flushing, so a change made during the flush schedules a new source.
  self->flush_source_ = 0;
  self->flush();
  return G_SOURCE_REMOVE;
}

void MenuExport::flush() {
  if (!changed_parents_.empty()) {
    // Items let go of since the last change are forgotten here, once per batch of changes.
    std::erase_if(entries_, [](const auto& pair) { return pair.second.expired(); });
  }
  // While withdrawn, pending changes are dropped: no host is listening, and a later publish serves
  // the items as they are then.
  if (registration_ == 0) {
    changed_items_.clear();
    changed_parents_.clear();
    return;
  }
  if (!changed_parents_.empty()) {
    // The revision is raised before the signal, so a host that fetches the layout after it sees
    // the new number.
    ++revision_;
    // Example: changes under item 5 alone give LayoutUpdated(revision, 5). Changes under items 3
    // and 5 give parent 0, which covers the whole menu.
    const std::int32_t parent = changed_parents_.size() == 1 ? *changed_parents_.begin() : 0;
    g_dbus_connection_emit_signal(connection_, nullptr, path_.c_str(), INTERFACE, "LayoutUpdated",
                                  g_variant_new("(ui)", revision_, parent), nullptr);
  }
  if (!changed_items_.empty()) {
    GVariantBuilder updated;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    bool any = false;
    for (std::int32_t id : changed_items_) {
      if (auto entry = find(id)) {
        // Every property is sent (an empty name list), so the host can replace its copy of the
        // item whole.
        g_variant_builder_add(&updated, "(i@a{sv})", id, item_properties(*entry, {}, true));
        any = true;
      }
    }
    // Items destroyed since the change are skipped. When none is left, no signal is sent and the
    // builder is cleared.
    if (any) {
      // No property is ever reported as removed, so that list is always empty.
      g_dbus_connection_emit_signal(
          connection_, nullptr, path_.c_str(), INTERFACE, "ItemsPropertiesUpdated",
          g_variant_new("(a(ia{sv})@a(ias))", &updated,
                        g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)),
          nullptr);
    } else {
      g_variant_builder_clear(&updated);
    }
  }
  // Both sets are emptied only after the signals, so each batch is sent once.
  changed_items_.clear();
  changed_parents_.clear();
}

}  // namespace brumeau::webshell
