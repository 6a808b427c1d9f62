// The tray menu over com.canonical.dbusmenu (version 3 of the protocol), read from the menu model
// when a host asks. Everything here runs on the main thread: the bus calls arrive in the main
// context the object was registered from.
#include "webshell/tray/menu_export.h"

#include <algorithm>
#include <array>
#include <climits>
#include <span>
#include <unordered_set>
#include <vector>

namespace brumeau::webshell {

namespace {

constexpr const char* INTERFACE = "com.canonical.dbusmenu";
// An EventGroup call longer than this is let go of off the main loop.
constexpr gsize MANY_EVENTS = 10'000;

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

GDBusInterfaceInfo* interface_info() {
  static GDBusInterfaceInfo* info = [] {
    util::GPtr<GDBusNodeInfo> node(g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr));
    // The introspection XML holds a single interface, so it is taken as the first one and kept
    // with its own reference after the node info is freed.
    return g_dbus_interface_info_ref(node->interfaces[0]);
  }();
  return info;
}

// Called by the bus library for every method call on the registered object; the user data is the
// MenuExport given at registration, and it answers the invocation itself.
void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  static_cast<MenuExport*>(data)->handle_call(method, parameters, invocation);
}

// A null value from MenuExport::property means the name is not one of the four served, and the
// caller is then given an UnknownProperty error in its place.
GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                      GError** error, gpointer data) {
  GVariant* value = static_cast<MenuExport*>(data)->property(name);
  if (!value)
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return value;
}

// Only method calls and property reads are served; the null setter leaves every property
// read-only, as the introspection data declares them.
const GDBusInterfaceVTable VTABLE = {on_method, on_property, nullptr, {}};

// The item properties a request names, as a set of flags: a request may name many, and each
// item is then checked against the set in constant time.
enum Property : unsigned {
  LABEL = 1,
  ENABLED = 2,
  VISIBLE = 4,
  TOGGLE_TYPE = 8,
  TOGGLE_STATE = 16,
  CHILDREN_DISPLAY = 32,
  // The union of the six flags above (1+2+4+8+16+32), which is what a request naming no properties
  // gets.
  ALL = 63,
};

unsigned property_flag(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, Property>, 6> NAMES{{
      {"label", LABEL},
      {"enabled", ENABLED},
      {"visible", VISIBLE},
      {"toggle-type", TOGGLE_TYPE},
      {"toggle-state", TOGGLE_STATE},
      {"children-display", CHILDREN_DISPLAY},
  }};
  // A linear search over six entries; a name outside the list gives 0, so it adds no flag and asks
  // for nothing.
  for (const auto& [known, flag] : NAMES)
    if (known == name) return flag;
  return 0;
}

// No names: every property.
unsigned wanted_properties(GVariant* names) {
  gsize count = 0;
  util::GPtr<const gchar*> list(g_variant_get_strv(names, &count));
  if (count == 0) return ALL;
  unsigned wanted = 0;
  // The loop stops once every flag is set, so a list that repeats names thousands of times costs
  // no more after the sixth distinct one has been seen.
  for (gsize i = 0; i < count && wanted != ALL; ++i) wanted |= property_flag(list.get()[i]);
  return wanted;
}

// The properties of one item, as a{sv}. Properties at their default (enabled, visible) are left
// out, as hosts expect, unless `explicit_defaults` asks for them: a change notice must say when a
// property went back to its default. Every item of the menu is visible.
GVariant* item_properties(const MenuNode& item, unsigned wanted, bool explicit_defaults = false) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
  // Number 0 is the menu itself, which has no label or toggle, only its children; it always
  // reports them as a submenu.
  if (item.number() == 0) {
    if (wanted & CHILDREN_DISPLAY)
      g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&props);
  }
  if (wanted & LABEL)
    g_variant_builder_add(&props, "{sv}", "label",
                          g_variant_new_string(dbusmenu_label(item.label()).c_str()));
  // Example: an enabled item in a change notice gets "enabled": true, while in a layout reply it
  // gets nothing, and a disabled item gets "enabled": false in both.
  if ((wanted & ENABLED) && (!item.enabled() || explicit_defaults))
    g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(item.enabled()));
  if ((wanted & VISIBLE) && explicit_defaults)
    g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
  if (item.kind() == MenuKind::check) {
    if (wanted & TOGGLE_TYPE)
      g_variant_builder_add(&props, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
    if (wanted & TOGGLE_STATE)
      g_variant_builder_add(&props, "{sv}", "toggle-state",
                            g_variant_new_int32(item.checked() ? 1 : 0));
  }
  // Check and plain items carry no children-display, so a request for it alone gives those items
  // an empty dictionary.
  if (item.kind() == MenuKind::submenu && (wanted & CHILDREN_DISPLAY))
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  return g_variant_builder_end(&props);
}

// A depth below zero is the whole tree; so is one past the menu's own.
GVariant* layout_of(const MenuNode& item, int depth, unsigned wanted) {
  GVariantBuilder nodes;
  g_variant_builder_init(&nodes, G_VARIANT_TYPE("av"));
  // Each level passes depth - 1 down: with depth 1 the item is listed with its children, and those
  // children with empty child lists. INT_MAX from get_layout never reaches zero in a real menu.
  if (depth != 0) {
    for (const auto& child : item.children())
      g_variant_builder_add(&nodes, "v", layout_of(*child, depth - 1, wanted));
  }
  return g_variant_new("(i@a{sv}av)", item.number(), item_properties(item, wanted), &nodes);
}

void all_properties(const MenuNode& parent, unsigned wanted, GVariantBuilder* out) {
  // Walks the tree depth first and leaves the root out, so only items are listed; an item is
  // followed into only when it is a submenu.
  for (const auto& child : parent.children()) {
    g_variant_builder_add(out, "(i@a{sv})", child->number(), item_properties(*child, wanted));
    if (child->kind() == MenuKind::submenu) all_properties(*child, wanted, out);
  }
}

// The ids of an `ai`, each once, in the order of their first appearance.
std::vector<std::int32_t> distinct_ids(GVariant* ids) {
  gsize count = 0;
  const auto* raw = static_cast<const std::int32_t*>(
      g_variant_get_fixed_array(ids, &count, sizeof(std::int32_t)));
  std::vector<std::int32_t> out;
  std::unordered_set<std::int32_t> seen;
  // Example: ids 5, 3, 5, 3 give 5, 3; the set makes each repeat cost one hash lookup, not another
  // pass over the output.
  for (std::int32_t id : std::span(raw, count)) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

GVariant* id_array(const std::vector<std::int32_t>& ids) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids.data(), ids.size(),
                                   sizeof(std::int32_t));
}

// Every handler that refuses an unknown id answers through this, with InvalidArgs naming the id.
void no_such_item(GDBusMethodInvocation* invocation, std::int32_t id) {
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                        "no menu item %d", id);
}

}  // namespace

// Example: "a_b__c" becomes "a__b____c"; any other character is copied as it is.
std::string dbusmenu_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

MenuExport::MenuExport(MenuModel& model, Poster post_to_main, Poster run_blocking)
    : model_(model),
      post_to_main_(std::move(post_to_main)),
      run_blocking_(std::move(run_blocking)) {
  // Registered for the export's whole life, so changes are queued even while nothing is published;
  // flush drops them then.
  model_.add_observer(this);
}

MenuExport::~MenuExport() {
  // The object is taken off the bus before the observer goes, so no call can arrive for a
  // half-destroyed export.
  withdraw();
  model_.remove_observer(this);
}

std::expected<void, std::string> MenuExport::publish(GDBusConnection* connection,
                                                     const std::string& path,
                                                     std::string text_direction) {
  // Publishing again first drops any earlier registration, so an export is on at most one path of
  // one connection.
  withdraw();
  GError* raw_error = nullptr;
  registration_ = g_dbus_connection_register_object(connection, path.c_str(), interface_info(),
                                                    &VTABLE, this, nullptr, &raw_error);
  util::GPtr<GError> error(raw_error);
  // The error is only read when registration failed, in which case the bus library has set it.
  if (registration_ == 0)
    return std::unexpected("cannot publish the tray menu: " + std::string(error->message));
  // The connection is held only after success, so a failed publish leaves the export withdrawn.
  connection_.reset(G_DBUS_CONNECTION(g_object_ref(connection)));
  path_ = path;
  text_direction_ = std::move(text_direction);
  return {};
}

void MenuExport::withdraw() {
  // Safe to call more than once: with registration_ at 0 nothing is unregistered and only the held
  // connection is dropped.
  if (registration_ != 0) g_dbus_connection_unregister_object(connection_.get(), registration_);
  registration_ = 0;
  connection_.reset();
}

void MenuExport::item_changed(const MenuNode& item) {
  // A set, so an item changed many times in one main-loop turn is reported once.
  changed_items_.insert(item.number());
  schedule_flush();
}

void MenuExport::layout_changed(const MenuNode& parent) {
  changed_parents_.insert(parent.number());
  schedule_flush();
}

// Goes through the model's lookup, so the cost of every id check here rests on MenuModel::find.
bool MenuExport::exists(std::int32_t id) const { return model_.find(id) != nullptr; }

void MenuExport::handle_call(const char* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation) {
  using Handler = void (MenuExport::*)(GVariant*, GDBusMethodInvocation*);
  static constexpr std::array<std::pair<std::string_view, Handler>, 7> METHODS{{
      {"GetLayout", &MenuExport::get_layout},
      {"GetGroupProperties", &MenuExport::get_group_properties},
      {"GetProperty", &MenuExport::get_property},
      {"Event", &MenuExport::event},
      {"EventGroup", &MenuExport::event_group},
      {"AboutToShow", &MenuExport::about_to_show},
      {"AboutToShowGroup", &MenuExport::about_to_show_group},
  }};
  // Unknown method names fall through to an UnknownMethod error; the bus library has already
  // checked the argument types against the introspection data for the known ones.
  for (const auto& [name, handler] : METHODS) {
    if (name == method) return (this->*handler)(parameters, invocation);
  }
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                        "no method %s", method);
}

void MenuExport::get_layout(GVariant* parameters, GDBusMethodInvocation* invocation) {
  std::int32_t parent = 0;
  // Any negative depth stands for the whole tree; it is turned into INT_MAX before layout_of so
  // the recursion never reaches zero.
  std::int32_t depth = -1;
  GVariant* raw_names = nullptr;
  g_variant_get(parameters, "(ii@as)", &parent, &depth, &raw_names);
  util::GPtr<GVariant> names(raw_names);
  auto item = model_.find(parent);
  if (!item) return no_such_item(invocation, parent);
  // The revision sent with the layout is the one flush advances, so a host can match this reply
  // against later LayoutUpdated signals.
  GVariant* layout = layout_of(*item, depth < 0 ? INT_MAX : depth, wanted_properties(names.get()));
  g_dbus_method_invocation_return_value(invocation,
                                        g_variant_new("(u@(ia{sv}av))", model_.revision(), layout));
}

void MenuExport::get_group_properties(GVariant* parameters, GDBusMethodInvocation* invocation) {
  GVariant* raw_ids = nullptr;
  GVariant* raw_names = nullptr;
  g_variant_get(parameters, "(@ai@as)", &raw_ids, &raw_names);
  util::GPtr<GVariant> ids(raw_ids);
  util::GPtr<GVariant> names(raw_names);
  const unsigned wanted = wanted_properties(names.get());
  GVariantBuilder out;
  g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
  // An empty id array means every item; unknown ids in a non-empty array are left out of the
  // reply, not reported as errors.
  if (g_variant_n_children(ids.get()) == 0) {
    // No ids: every item of the menu.
    all_properties(model_.root(), wanted, &out);
  } else {
    for (std::int32_t id : distinct_ids(ids.get())) {
      if (auto item = model_.find(id))
        g_variant_builder_add(&out, "(i@a{sv})", id, item_properties(*item, wanted));
    }
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
}

void MenuExport::get_property(GVariant* parameters, GDBusMethodInvocation* invocation) {
  std::int32_t id = 0;
  const char* name = nullptr;
  g_variant_get(parameters, "(i&s)", &id, &name);
  auto item = model_.find(id);
  if (!item) return no_such_item(invocation, id);
  // Defaults are made explicit here, so asking for "enabled" or "visible" of an enabled item still
  // gives a value. An unknown name maps to flag 0, the dictionary comes back empty, and the lookup
  // below fails.
  util::GPtr<GVariant> props =
      util::adopt_variant(item_properties(*item, property_flag(name), true));
  util::GPtr<GVariant> value(g_variant_lookup_value(props.get(), name, nullptr));
  if (!value) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "menu item %d has no property %s", id, name);
    return;
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value.get()));
}

void MenuExport::event(GVariant* parameters, GDBusMethodInvocation* invocation) {
  std::int32_t id = 0;
  const char* name = nullptr;
  g_variant_get(parameters, "(i&svu)", &id, &name, nullptr, nullptr);
  if (!exists(id)) return no_such_item(invocation, id);
  // The menu itself (id 0) cannot be clicked, and events other than "clicked" (such as "opened" or
  // "hovered") are accepted but do nothing.
  const bool clicked = std::string_view(name) == "clicked" && id != 0;
  // The reply goes out before any activation is even scheduled; click_after_reply then waits for
  // it to be written.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (clicked) click_after_reply({id});
}

void MenuExport::event_group(GVariant* parameters, GDBusMethodInvocation* invocation) {
  util::GPtr<GVariant> events(g_variant_get_child_value(parameters, 0));
  const gsize count = g_variant_n_children(events.get());
  // Only the release of the message is moved; the events are still read here, on the main thread.
  if (count > MANY_EVENTS) release_off_main(invocation);
  std::vector<std::int32_t> missing;
  std::unordered_set<std::int32_t> reported;
  std::unordered_set<std::int32_t> clicked;
  std::vector<std::int32_t> clicks;
  gsize failed = 0;
  for (gsize i = 0; i < count; ++i) {
    util::GPtr<GVariant> entry(g_variant_get_child_value(events.get(), i));
    util::GPtr<GVariant> id_value(g_variant_get_child_value(entry.get(), 0));
    const std::int32_t id = g_variant_get_int32(id_value.get());
    // An id that does not exist is counted on each appearance but reported once: with events for
    // ids 7, 7, 9 where 7 is missing, failed is 2, the reply lists [7] and 9 is clicked.
    if (!exists(id)) {
      ++failed;
      if (reported.insert(id).second) missing.push_back(id);
      continue;
    }
    // Each item is clicked at most once per call, in the order of its first "clicked" event,
    // however often it is named.
    if (id == 0 || clicked.contains(id)) continue;
    util::GPtr<GVariant> name(g_variant_get_child_value(entry.get(), 1));
    if (std::string_view(g_variant_get_string(name.get(), nullptr)) != "clicked") continue;
    clicked.insert(id);
    clicks.push_back(id);
  }
  // The call fails only when every event names a missing item; an empty event list is answered
  // with an empty error list.
  if (count > 0 && failed == count) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "none of the menu items exists");
    return;
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", id_array(missing)));
  // The click is after the reply, by the same path as a single Event.
  click_after_reply(std::move(clicks));
}

void MenuExport::about_to_show(GVariant* parameters, GDBusMethodInvocation* invocation) {
  std::int32_t id = 0;
  g_variant_get(parameters, "(i)", &id);
  if (!exists(id)) return no_such_item(invocation, id);
  // The menu is always up to date: nothing to fetch before it opens.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
}

void MenuExport::about_to_show_group(GVariant* parameters, GDBusMethodInvocation* invocation) {
  util::GPtr<GVariant> ids(g_variant_get_child_value(parameters, 0));
  std::vector<std::int32_t> missing;
  for (std::int32_t id : distinct_ids(ids.get())) {
    if (!exists(id)) missing.push_back(id);
  }
  // updatesNeeded is always empty; only the ids that do not exist are reported, each once.
  g_dbus_method_invocation_return_value(invocation,
                                        g_variant_new("(@ai@ai)", id_array({}), id_array(missing)));
}

GVariant* MenuExport::property(const char* name) {
  const std::string_view property = name;
  // Version 3 of the dbusmenu protocol, matching the interface this object serves.
  if (property == "Version") return g_variant_new_uint32(3);
  if (property == "TextDirection") return g_variant_new_string(text_direction_.c_str());
  if (property == "Status") return g_variant_new_string("normal");
  // No extra icon theme path: items here carry no icons.
  if (property == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

// The bus library decodes a call's events into one small value each, and lets go of them where
// the call was handled: for a million events that is most of a second of the main loop.
void MenuExport::release_off_main(GDBusMethodInvocation* invocation) {
  // Without a pool the message is released where the library releases it, at the end of this
  // dispatch.
  if (!run_blocking_) return;
  // Held past the library's own references, which go when this dispatch ends; the last one, and
  // the freeing with it, then goes on a worker thread.
  auto* message = G_DBUS_MESSAGE(g_object_ref(g_dbus_method_invocation_get_message(invocation)));
  // The post runs on a later main-loop turn, after this dispatch has dropped the library's
  // references; if the export is gone by then, the message is released right there on the main
  // thread.
  post_to_main_([alive = std::weak_ptr<MenuExport*>(alive_), message] {
    auto self = alive.lock();
    if (!self) return g_object_unref(message);
    (*self)->run_blocking_([message] { g_object_unref(message); });
  });
}

// The host has its answer before the items act: an action may take its time or end the program
// (Quitter), and a reply still queued in the bus library's writer when the process goes is never
// sent. So the items act once the connection has written out everything sent before, the reply
// included, whether or not that write succeeded.
void MenuExport::click_after_reply(std::vector<std::int32_t> ids) {
  // Nothing is flushed for a call that clicked nothing.
  if (ids.empty()) return;
  struct Clicks {
    std::weak_ptr<MenuExport*> alive;
    std::vector<std::int32_t> ids;
  };
  // Owned by the flush callback, which takes it back into a unique_ptr, so it is freed on every
  // path, including an export that is gone.
  auto* clicks = new Clicks{alive_, std::move(ids)};
  g_dbus_connection_flush(
      connection_.get(), nullptr,
      +[](GObject* connection, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Clicks> clicks(static_cast<Clicks*>(data));
        (void)g_dbus_connection_flush_finish(G_DBUS_CONNECTION(connection), result, nullptr);
        auto self = clicks->alive.lock();
        // An export destroyed while the flush was pending drops the clicks.
        if (!self) return;
        (*self)->post_to_main_([alive = clicks->alive, ids = std::move(clicks->ids)] {
          for (std::int32_t id : ids) {
            // Checked before each item, so if one activation destroys the export, the items after
            // it are not touched.
            auto self = alive.lock();
            if (!self) return;
            auto item = (*self)->model_.find(id);
            // A disabled item cannot be chosen in a host's menu, and is not chosen through the
            // bus.
            if (item && item->enabled()) (*self)->model_.activate(*item);
          }
        });
      },
      clicks);
}

void MenuExport::schedule_flush() {
  // Any number of changes in one main-loop turn share one posted flush; the flag is cleared before
  // flush runs, so a change made during flush posts a new one.
  if (flush_posted_) return;
  flush_posted_ = true;
  post_to_main_([alive = std::weak_ptr<MenuExport*>(alive_)] {
    if (auto self = alive.lock()) {
      (*self)->flush_posted_ = false;
      (*self)->flush();
    }
  });
}

void MenuExport::flush() {
  // While unpublished, changes are thrown away, not saved for a later publish.
  if (registration_ == 0) {
    changed_items_.clear();
    changed_parents_.clear();
    return;
  }
  if (!changed_parents_.empty()) {
    // The revision is advanced before it is sent, so a host that asks for the layout after the
    // signal gets the new number.
    model_.advance_revision();
    // One changed submenu is named; several fall back to 0, the whole menu. Example: changes under
    // 4 and 9 in one turn send parent 0.
    const std::int32_t parent = changed_parents_.size() == 1 ? *changed_parents_.begin() : 0;
    g_dbus_connection_emit_signal(connection_.get(), nullptr, path_.c_str(), INTERFACE,
                                  "LayoutUpdated", g_variant_new("(ui)", model_.revision(), parent),
                                  nullptr);
  }
  if (!changed_items_.empty()) {
    GVariantBuilder updated;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    bool any = false;
    for (std::int32_t id : changed_items_) {
      // Items removed since they changed are skipped, as is the menu itself, whose properties are
      // not sent as an item.
      if (auto item = model_.find(id); item && id != 0) {
        // Every property is sent with defaults explicit, so a host learns when an item was enabled
        // again.
        g_variant_builder_add(&updated, "(i@a{sv})", id, item_properties(*item, ALL, true));
        any = true;
      }
    }
    if (any) {
      g_dbus_connection_emit_signal(
          connection_.get(), nullptr, path_.c_str(), INTERFACE, "ItemsPropertiesUpdated",
          g_variant_new("(a(ia{sv})@a(ias))", &updated,
                        g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)),
          nullptr);
    } else {
      // With nothing to send, the builder is cleared, not ended, so its memory is freed without
      // building a value.
      g_variant_builder_clear(&updated);
    }
  }
  // Both sets are emptied after the notices, so each change is told once.
  changed_items_.clear();
  changed_parents_.clear();
}

}  // namespace brumeau::webshell
