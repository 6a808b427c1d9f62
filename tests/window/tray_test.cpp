// The tray as a desktop's tray host sees it: the real App registers its indicator with a mocked
// StatusNotifier watcher on a private session bus, and the test reads and clicks the menu over
// com.canonical.dbusmenu, as a host would.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <libayatana-appindicator/app-indicator.h>
#include "answer.h"
#include "assistant/guide.h"
#include "brain/history.h"
#include "startup.h"
#include "support/bus.h"
#include "support/display.h"
#include "support/long_history.h"
#include "support/temp.h"
#include "tray/tray.h"
#include "webshell/tray/indicator.h"
#include "webshell/tray/menu_export.h"

namespace brumeau {
namespace {

using namespace std::chrono_literals;

// One entry of the exported menu.
struct Node {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool visible = true;
  std::string toggle_type;
  int toggle_state = -1;
  std::string children_display;
  std::vector<Node> children;
};

Node parse_node(GVariant* layout) {
  Node node;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(layout, "(i@a{sv}@av)", &node.id, &props, &children);
  GVariantIter iter;
  const char* key;
  GVariant* value;
  g_variant_iter_init(&iter, props);
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    std::string_view k = key;
    if (k == "label") node.label = g_variant_get_string(value, nullptr);
    if (k == "enabled") node.enabled = g_variant_get_boolean(value);
    if (k == "visible") node.visible = g_variant_get_boolean(value);
    if (k == "toggle-type") node.toggle_type = g_variant_get_string(value, nullptr);
    if (k == "toggle-state") node.toggle_state = g_variant_get_int32(value);
    if (k == "children-display") node.children_display = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
  }
  const gsize count = g_variant_n_children(children);
  for (gsize i = 0; i < count; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    Node parsed = parse_node(child);
    if (parsed.visible) node.children.push_back(std::move(parsed));
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return node;
}

class TrayHostTest : public ::testing::Test {
 protected:
  // The mocked watcher's parameters (JSON), for fixtures that need another watcher.
  std::string watcher_parameters;
  void SetUp() override {
    auto& session = test::display_session();
    std::vector<std::string> args{"--template", BRUMEAU_FAKES_DIR "/status_notifier.py"};
    if (!watcher_parameters.empty()) args.insert(args.end(), {"-p", watcher_parameters});
    watcher.emplace(session.bus, args, false, "org.kde.StatusNotifierWatcher");
    host = session.bus.connection();
    reset_tray_state();
    brain::CONVERSATIONS.reset();
    // The link threads and the power watcher stay out: this test is about the menu.
    SetupHooks quiet{[](webshell::Shell&) {}, [](webshell::Shell&, std::string_view) {}};
    harness.emplace(build_app_context(), webshell::CommandHandler{},
                    [quiet](webshell::Shell& shell) { return setup_app_with(shell, quiet); });
    ASSERT_TRUE(find_menu()) << "no tray menu found: " << stage;
    // The menu is served from the main loop, once the shell is up.
    ASSERT_TRUE(test::run_until([&] { return layout().children.size() == 8; }, 60s));
  }
  void TearDown() override {
    harness.reset();
    reset_tray_state();
    brain::CONVERSATIONS.reset();
  }

  // Runs a blocking call off the main thread while the main loop serves the in-process menu.
  template <typename F>
  auto off_main(F&& job) {
    auto future = std::async(std::launch::async, std::forward<F>(job));
    test::run_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 20s);
    return future.get();
  }

  bool find_menu() {
    // The indicator lives on this process's shared session connection.
    GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (own == nullptr) return false;
    item_name = g_dbus_connection_get_unique_name(own);
    g_object_unref(own);
    return test::run_until(
        [&] {
          auto items = off_main([&] {
            return test::call_method(host, "org.kde.StatusNotifierWatcher",
                                     "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                                     "Get",
                                     g_variant_new("(ss)", "org.kde.StatusNotifierWatcher",
                                                   "RegisteredStatusNotifierItems"));
          });
          if (!items.reply) return stage = "watcher: " + items.error, false;
          GVariant* boxed = nullptr;
          g_variant_get(items.reply, "(v)", &boxed);
          gsize count = 0;
          const char** registered = g_variant_get_strv(boxed, &count);
          std::string first = count > 0 ? registered[0] : "";
          g_free(registered);
          g_variant_unref(boxed);
          if (first.empty()) return stage = "no item registered", false;
          // A host is told either an object path on the sender's connection or a bus name.
          std::string item_path = first.starts_with('/') ? first : "/StatusNotifierItem";
          if (!first.starts_with('/')) item_name = first;
          auto menu = off_main([&] {
            return test::call_method(host, item_name, item_path, "org.freedesktop.DBus.Properties",
                                     "Get",
                                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
          });
          if (!menu.reply) return stage = "item's Menu: " + menu.error, false;
          g_variant_get(menu.reply, "(v)", &boxed);
          menu_path = g_variant_get_string(boxed, nullptr);
          g_variant_unref(boxed);
          return !menu_path.empty();
        },
        60s);
  }

  // The menu from the item `parent` (0: the menu itself) down `depth` levels (-1: all), with the
  // properties `names` (none named: all of them).
  std::optional<Node> layout_at(int parent, int depth, const char** names,
                                std::string* error = nullptr) {
    auto result = menu_call("GetLayout", g_variant_new("(ii^as)", parent, depth, names));
    if (!result.reply) {
      if (error) *error = result.error;
      return std::nullopt;
    }
    GVariant* root = g_variant_get_child_value(result.reply, 1);
    Node node = parse_node(root);
    g_variant_unref(root);
    return node;
  }

  Node layout() {
    const char* none[] = {nullptr};
    std::string error;
    auto node = layout_at(0, -1, none, &error);
    EXPECT_TRUE(node) << error;
    return node.value_or(Node{});
  }

  std::vector<std::string> labels(const Node& node) {
    std::vector<std::string> out;
    for (const auto& child : node.children) out.push_back(child.label);
    return out;
  }

  const Node* by_label(const Node& node, std::string_view label) {
    for (const auto& child : node.children)
      if (child.label == label) return &child;
    return nullptr;
  }

  // One call to the menu object, from off the main thread.
  test::CallResult menu_call(const char* method, GVariant* args,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    g_variant_ref_sink(args);
    auto result = off_main([&] {
      return test::call_method(host, item_name, menu_path, "com.canonical.dbusmenu", method, args,
                               timeout);
    });
    g_variant_unref(args);
    return result;
  }

  void click(int id) {
    auto result = off_main([&] {
      return test::call_method(host, item_name, menu_path, "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    });
    EXPECT_TRUE(result.reply) << result.error;
    test::run_for(100ms);
  }
  void click(std::string_view label) {
    const Node root = layout();
    const Node* node = by_label(root, label);
    ASSERT_NE(node, nullptr) << label;
    click(node->id);
  }

  // Waits until the menu's top-level labels hold `label`.
  bool wait_for_label(std::string_view label) {
    return test::run_until(
        [&] {
          auto all = labels(layout());
          return std::find(all.begin(), all.end(), label) != all.end();
        },
        10s);
  }

  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  std::optional<test::DbusMock> watcher;
  GDBusConnection* host = nullptr;
  std::optional<test::WindowHarness> harness;
  std::string item_name;
  std::string menu_path;
  std::string stage = "not started";
};

// A watcher that answers the first registration but never lists it: the shell builds its icon
// again, under an id of its own, and that one is listed and serves the whole menu.
class TrayLostRegistrationTest : public TrayHostTest {
 protected:
  TrayLostRegistrationTest() { watcher_parameters = R"({"ignore_first": true})"; }
};

TEST_F(TrayLostRegistrationTest, TheIconIsBuiltAgainAndRegisters) {
  EXPECT_EQ(layout().children.size(), 8u);
}

TEST(DbusmenuLabel, UnderscoresAreDoubledAndNothingElseChanges) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},      {"Mode guide", "Mode guide"}, {"mon_fichier", "mon__fichier"}, {"__", "____"},
      {"é_", "é__"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(webshell::dbusmenu_label(text), expected);
}

// What a host may ask of the menu object besides the whole layout and a click, and what it is
// told when a bad id comes.
TEST_F(TrayHostTest, MenuObjectAnswersTheWholeProtocol) {
  const Node root = layout();
  const int guide = root.children[1].id;
  const int recent = root.children[3].id;
  const int none_item = root.children[3].children[0].id;
  const int missing = 2'000'000'000;

  auto property = [&](const char* name) {
    auto result = off_main([&] {
      return test::call_method(host, item_name, menu_path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "com.canonical.dbusmenu", name));
    });
    EXPECT_TRUE(result.reply) << name << ": " << result.error;
    if (!result.reply) return std::string();
    GVariant* value = nullptr;
    g_variant_get(result.reply, "(v)", &value);
    gchar* printed = g_variant_print(value, FALSE);
    std::string out = printed;
    g_free(printed);
    g_variant_unref(value);
    return out;
  };
  EXPECT_EQ(property("Version"), "3");
  EXPECT_EQ(property("Status"), "'normal'");
  EXPECT_EQ(property("TextDirection"), "'ltr'");

  // Layouts: depth 0 is the node alone, depth 1 stops above the submenu's items, a property
  // list keeps only what it names, a submenu can be asked for by its own id.
  const char* none[] = {nullptr};
  const char* only_label[] = {"label", nullptr};
  auto alone = layout_at(0, 0, none);
  ASSERT_TRUE(alone);
  EXPECT_TRUE(alone->children.empty());
  auto top = layout_at(0, 1, none);
  ASSERT_TRUE(top);
  ASSERT_EQ(top->children.size(), 8u);
  EXPECT_TRUE(top->children[3].children.empty());
  EXPECT_EQ(top->children[3].children_display, "submenu");
  auto labels_only = layout_at(0, -1, only_label);
  ASSERT_TRUE(labels_only);
  EXPECT_EQ(labels_only->children[1].label, "Mode guide");
  EXPECT_EQ(labels_only->children[1].toggle_type, "");
  EXPECT_EQ(labels_only->children[3].children.size(), 1u);
  auto submenu = layout_at(recent, -1, none);
  ASSERT_TRUE(submenu);
  EXPECT_EQ(submenu->id, recent);
  ASSERT_EQ(submenu->children.size(), 1u);
  EXPECT_EQ(submenu->children[0].label, "Aucune conversation");
  EXPECT_FALSE(layout_at(missing, -1, none));

  // Properties of some items, of all of them, of one.
  auto group = menu_call(
      "GetGroupProperties",
      g_variant_new("(@ai^as)",
                    g_variant_new_fixed_array(G_VARIANT_TYPE_INT32,
                                              std::array{guide, missing}.data(), 2, sizeof(int)),
                    none));
  ASSERT_TRUE(group.reply) << group.error;
  GVariant* entries = g_variant_get_child_value(group.reply, 0);
  ASSERT_EQ(g_variant_n_children(entries), 1u) << "the missing id is left out";
  std::int32_t id = 0;
  GVariant* props = nullptr;
  g_variant_get_child(entries, 0, "(i@a{sv})", &id, &props);
  EXPECT_EQ(id, guide);
  std::int32_t state = -1;
  EXPECT_TRUE(g_variant_lookup(props, "toggle-state", "i", &state));
  EXPECT_EQ(state, 0);
  g_variant_unref(props);
  g_variant_unref(entries);
  auto everything = menu_call(
      "GetGroupProperties",
      g_variant_new("(@ai^as)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), only_label));
  ASSERT_TRUE(everything.reply) << everything.error;
  entries = g_variant_get_child_value(everything.reply, 0);
  EXPECT_EQ(g_variant_n_children(entries), 9u) << "the eight items and the submenu's one";
  g_variant_unref(entries);

  auto one = menu_call("GetProperty", g_variant_new("(is)", none_item, "enabled"));
  ASSERT_TRUE(one.reply) << one.error;
  GVariant* value = nullptr;
  g_variant_get(one.reply, "(v)", &value);
  EXPECT_FALSE(g_variant_get_boolean(value));
  g_variant_unref(value);
  EXPECT_FALSE(menu_call("GetProperty", g_variant_new("(is)", missing, "label")).reply);
  EXPECT_FALSE(
      menu_call("GetProperty", g_variant_new("(is)", root.children[0].id, "toggle-state")).reply)
      << "a plain item has no check mark";

  // Before a menu opens: nothing to fetch, and the bad ids named.
  auto about = menu_call("AboutToShow", g_variant_new("(i)", 0));
  ASSERT_TRUE(about.reply) << about.error;
  gboolean need_update = TRUE;
  g_variant_get(about.reply, "(b)", &need_update);
  EXPECT_FALSE(need_update);
  EXPECT_FALSE(menu_call("AboutToShow", g_variant_new("(i)", missing)).reply);
  auto about_group =
      menu_call("AboutToShowGroup",
                g_variant_new("(@ai)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32,
                                                                 std::array{recent, missing}.data(),
                                                                 2, sizeof(int))));
  ASSERT_TRUE(about_group.reply) << about_group.error;
  gchar* printed = g_variant_print(about_group.reply, FALSE);
  EXPECT_STREQ(printed, "([], [2000000000])");
  g_free(printed);

  // Events: one at a time or in a group; a group with one bad id acts on the rest, a group of
  // bad ids and a single bad id are errors; other events than a click do nothing.
  EXPECT_FALSE(
      menu_call("Event", g_variant_new("(isvu)", missing, "clicked", g_variant_new_int32(0), 0u))
          .reply);
  ASSERT_TRUE(
      menu_call("Event", g_variant_new("(isvu)", guide, "hovered", g_variant_new_int32(0), 0u))
          .reply);
  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  g_variant_builder_add(&events, "(isvu)", guide, "clicked", g_variant_new_int32(0), 0u);
  g_variant_builder_add(&events, "(isvu)", missing, "clicked", g_variant_new_int32(0), 0u);
  auto grouped = menu_call("EventGroup", g_variant_new("(a(isvu))", &events));
  ASSERT_TRUE(grouped.reply) << grouped.error;
  printed = g_variant_print(grouped.reply, FALSE);
  EXPECT_STREQ(printed, "([2000000000],)");
  g_free(printed);
  EXPECT_TRUE(test::run_until([&] { return layout().children[1].toggle_state == 1; }, 10s));
  EXPECT_TRUE(GUIDE_ACTIVE.load());
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  g_variant_builder_add(&events, "(isvu)", missing, "clicked", g_variant_new_int32(0), 0u);
  EXPECT_FALSE(menu_call("EventGroup", g_variant_new("(a(isvu))", &events)).reply);
  GUIDE_ACTIVE.store(false);
}

// Any program of the session may name one item a million times in one group call (4 MB or more):
// each call takes the item once, the program stays up, and a host's GetLayout still answers,
// also after a peer whose connection the bus drops before its reply went out.
TEST_F(TrayHostTest, HugeGroupCallsTakeEachItemOnceAndLeaveTheMenuPrompt) {
  constexpr size_t TIMES = 1'000'000;
  const int guide = layout().children[1].id;
  const int missing = 2'000'000'000;
  auto ids = [](int id) {
    const std::vector<std::int32_t> repeated(TIMES, id);
    return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, repeated.data(), repeated.size(),
                                     sizeof(std::int32_t));
  };
  auto printed = [](const test::CallResult& result) {
    if (!result.reply) return "error: " + result.error;
    gchar* text = g_variant_print(result.reply, FALSE);
    std::string out = text;
    g_free(text);
    return out;
  };
  const char* only_label[] = {"label", nullptr};
  // Calls of several megabytes, encoded and decoded by the bus library at both ends: on a loaded
  // machine that alone can take longer than a plain call is given. Whether the main loop stays
  // free meanwhile is for bench_tray_menu_calls to measure.
  const auto huge = std::chrono::seconds(60);
  EXPECT_EQ(printed(menu_call("GetGroupProperties",
                              g_variant_new("(@ai^as)", ids(guide), only_label), huge)),
            "([(" + std::to_string(guide) + ", {'label': <'Mode guide'>})],)");
  EXPECT_EQ(printed(menu_call("AboutToShowGroup", g_variant_new("(@ai)", ids(missing)), huge)),
            "([], [2000000000])");

  // Fewer clicks: the bus library's own decoding of a million events takes seconds on a slow
  // machine, off the main loop, whatever the program does with them.
  const auto generation = GUIDE_GEN.load();
  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  for (size_t i = 0; i < TIMES / 10; ++i)
    g_variant_builder_add(&events, "(isvu)", guide, "clicked", g_variant_new_int32(0), 0u);
  EXPECT_EQ(printed(menu_call("EventGroup", g_variant_new("(a(isvu))", &events), huge)), "([],)");
  ASSERT_TRUE(test::run_until([&] { return GUIDE_GEN.load() != generation; }, 30s));
  test::run_for(200ms);
  EXPECT_EQ(GUIDE_GEN.load(), generation + 1) << "one click";
  EXPECT_TRUE(GUIDE_ACTIVE.load());
  EXPECT_EQ(layout().children[1].toggle_state, 1);

  // A peer that sends the call and goes at once.
  GDBusConnection* peer = g_dbus_connection_new_for_address_sync(
      test::display_session().bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(peer, nullptr);
  g_dbus_connection_call(peer, item_name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu",
                         "GetGroupProperties", g_variant_new("(@ai^as)", ids(guide), only_label),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  off_main([&] { return g_dbus_connection_flush_sync(peer, nullptr, nullptr); });
  g_dbus_connection_close_sync(peer, nullptr, nullptr);
  g_object_unref(peer);

  EXPECT_EQ(layout().children.size(), 8u);
  EXPECT_FALSE(harness->app().exit_status().has_value());
  GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(own, nullptr);
  EXPECT_FALSE(g_dbus_connection_is_closed(own));
  g_object_unref(own);
  GUIDE_ACTIVE.store(false);
}

// A host keeps its copy of the menu from the change notices: a mark flipped by a click, a label
// renamed, a submenu refilled by an answer, with a layout revision that follows.
TEST_F(TrayHostTest, HostsAreToldOfEveryChange) {
  struct Heard {
    std::string name;
    GVariant* args;
  };
  std::vector<Heard> heard;
  const guint subscription = g_dbus_connection_signal_subscribe(
      host, nullptr, "com.canonical.dbusmenu", nullptr, menu_path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, const char*, const char* name, GVariant* args,
          gpointer data) {
        static_cast<std::vector<Heard>*>(data)->push_back({name, g_variant_ref(args)});
      },
      &heard, nullptr);
  auto printed_of = [&](std::string_view name) {
    std::vector<std::string> out;
    for (const auto& h : heard) {
      if (h.name != name) continue;
      gchar* text = g_variant_print(h.args, FALSE);
      out.push_back(text);
      g_free(text);
    }
    return out;
  };
  auto contains = [](const std::vector<std::string>& all, const std::string& part) {
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& one) { return one.find(part) != std::string::npos; });
  };

  const Node root = layout();
  const int guide = root.children[1].id;
  const int toggle = root.children[0].id;
  const int recent = root.children[3].id;
  click(guide);
  const std::string guide_on =
      "(" + std::to_string(guide) +
      ", {'label': <'Mode guide'>, 'enabled': <true>, "
      "'visible': <true>, 'toggle-type': <'checkmark'>, 'toggle-state': <1>})";
  ASSERT_TRUE(test::run_until(
      [&] { return contains(printed_of("ItemsPropertiesUpdated"), guide_on); }, 10s))
      << testing::PrintToString(printed_of("ItemsPropertiesUpdated"));
  click(toggle);
  ASSERT_TRUE(test::run_until(
      [&] {
        return contains(printed_of("ItemsPropertiesUpdated"),
                        "(" + std::to_string(toggle) + ", {'label': <'Afficher le brumeau'>");
      },
      10s))
      << testing::PrintToString(printed_of("ItemsPropertiesUpdated"));

  const char* none[] = {nullptr};
  auto before = menu_call("GetLayout", g_variant_new("(ii^as)", 0, -1, none));
  ASSERT_TRUE(before.reply);
  guint32 revision_before = 0;
  g_variant_get_child(before.reply, 0, "u", &revision_before);
  off_main([&] {
    brain::record_exchange("Où ranger mon_fichier.txt ?", "Dans Documents.");
    show_answer(harness->app(), brain::ParsedAnswer{"Dans Documents.", std::nullopt}, std::nullopt,
                std::nullopt);
    return 0;
  });
  ASSERT_TRUE(test::run_until([&] { return !printed_of("LayoutUpdated").empty(); }, 10s));
  // One notice for the whole refill, naming the submenu.
  test::run_for(200ms);
  const auto layouts = printed_of("LayoutUpdated");
  ASSERT_EQ(layouts.size(), 1u) << testing::PrintToString(layouts);
  guint32 revision = 0;
  std::int32_t parent = -1;
  for (const auto& h : heard)
    if (h.name == "LayoutUpdated") g_variant_get(h.args, "(ui)", &revision, &parent);
  EXPECT_GT(revision, revision_before);
  EXPECT_EQ(parent, recent);
  auto after = menu_call("GetLayout", g_variant_new("(ii^as)", recent, -1, none));
  ASSERT_TRUE(after.reply);
  guint32 revision_after = 0;
  g_variant_get_child(after.reply, 0, "u", &revision_after);
  EXPECT_EQ(revision_after, revision);
  GVariant* node = g_variant_get_child_value(after.reply, 1);
  Node submenu = parse_node(node);
  g_variant_unref(node);
  ASSERT_EQ(submenu.children.size(), 1u);
  // The menu protocol marks access keys with underscores: the title's own are doubled.
  EXPECT_EQ(submenu.children[0].label, "Où ranger mon__fichier.txt ?");

  g_dbus_connection_signal_unsubscribe(host, subscription);
  for (auto& h : heard) g_variant_unref(h.args);
  GUIDE_ACTIVE.store(false);
}

// A history far longer than the three a user keeps, from elsewhere or grown by a fault: the
// start is not held up and the host reads every conversation, newest first.
class TrayLongHistoryTest : public TrayHostTest {
 protected:
  static constexpr int COUNT = 20'000;
  void SetUp() override {
    std::filesystem::create_directories(home.path() / ".local/share/brumeau");
    test::write_file(home.path() / ".local/share/brumeau/conversations.json",
                     test::history_of(COUNT));
    TrayHostTest::SetUp();
  }
};

TEST_F(TrayLongHistoryTest, TheHostReadsEveryConversation) {
  const Node root = layout();
  const Node* recent = by_label(root, "Conversations récentes");
  ASSERT_NE(recent, nullptr);
  ASSERT_EQ(recent->children.size(), static_cast<size_t>(COUNT));
  EXPECT_EQ(recent->children.front().label, "Question " + std::to_string(COUNT - 1));
  EXPECT_EQ(recent->children.back().label, "Question 0");
}

// Without a StatusNotifier host the indicator library shows an old-style tray icon; a click on it
// opens the shell's real menu, brought up to date first, never the library's empty stand-in.
TEST(TrayFallback, TheOldStyleIconOpensTheRealMenu) {
  test::display_session();
  test::TempDir icons;
  GtkMenu* menu = GTK_MENU(g_object_ref_sink(gtk_menu_new()));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label("Quitter"));
  gtk_widget_show_all(GTK_WIDGET(menu));
  GtkMenu* stand_in = GTK_MENU(g_object_ref_sink(gtk_menu_new()));
  int prepared = 0;
  AppIndicator* indicator = webshell::new_indicator("brumeau-fallback-test", icons.path().string(),
                                                    "/org/ayatana/NotificationItem/test/Menu", menu,
                                                    stand_in, [&] { ++prepared; });
  // The library falls back on its own once no watcher answers; the test asks for it at once.
  GtkStatusIcon* icon = APP_INDICATOR_GET_CLASS(indicator)->fallback(indicator);
  ASSERT_NE(icon, nullptr);
  g_signal_emit_by_name(icon, "activate");
  EXPECT_EQ(prepared, 1);
  EXPECT_TRUE(test::run_until([&] { return gtk_widget_get_visible(GTK_WIDGET(menu)); }, 10s));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(stand_in)));
  gtk_menu_popdown(menu);
  g_signal_emit_by_name(icon, "popup-menu", 3u, 0u);
  EXPECT_EQ(prepared, 2);
  EXPECT_TRUE(test::run_until([&] { return gtk_widget_get_visible(GTK_WIDGET(menu)); }, 10s));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(stand_in)));
  gtk_menu_popdown(menu);
  APP_INDICATOR_GET_CLASS(indicator)->unfallback(indicator, icon);
  g_object_unref(indicator);
  for (GtkMenu* m : {menu, stand_in}) {
    gtk_widget_destroy(GTK_WIDGET(m));
    g_object_unref(m);
  }
}

TEST_F(TrayHostTest, HostSeesTheEightItemsInOrderWithTheirChecks) {
  Node root = layout();
  EXPECT_EQ(labels(root),
            (std::vector<std::string>{"Masquer le brumeau", "Mode guide", "Économiseur d'énergie",
                                      "Conversations récentes", "Mon compte", "Se déconnecter",
                                      "Lancer au démarrage", "Quitter"}));
  ASSERT_EQ(root.children.size(), 8u);
  for (const auto& item : root.children) EXPECT_TRUE(item.enabled) << item.label;
  // Check items: guide and power-saver unchecked, autostart checked after the first run.
  EXPECT_EQ(root.children[1].toggle_type, "checkmark");
  EXPECT_EQ(root.children[1].toggle_state, 0);
  EXPECT_EQ(root.children[2].toggle_type, "checkmark");
  EXPECT_EQ(root.children[2].toggle_state, 0);
  EXPECT_EQ(root.children[6].toggle_type, "checkmark");
  EXPECT_EQ(root.children[6].toggle_state, 1);
  EXPECT_EQ(root.children[0].toggle_type, "");

  const Node& recent = root.children[3];
  EXPECT_EQ(recent.children_display, "submenu");
  ASSERT_EQ(recent.children.size(), 1u);
  EXPECT_EQ(recent.children[0].label, "Aucune conversation");
  EXPECT_FALSE(recent.children[0].enabled);
}

TEST_F(TrayHostTest, RecentSubmenuFollowsTheShownAnswers) {
  // Answers come from worker threads; each menu operation is carried to the main thread.
  auto answer = [&](std::string question, std::string text) {
    off_main([&] {
      brain::record_exchange(question, text);
      show_answer(harness->app(), brain::ParsedAnswer{text, std::nullopt}, std::nullopt,
                  std::nullopt);
      return 0;
    });
  };
  answer("Où se trouve le bouton d'enregistrement dans cette fenêtre ?", "En haut.");
  auto recent_labels = [&] {
    const Node root = layout();
    return labels(*by_label(root, "Conversations récentes"));
  };
  ASSERT_TRUE(test::run_until(
      [&] {
        return recent_labels() ==
               std::vector<std::string>{"Où se trouve le bouton d'enregistrement …"};
      },
      10s))
      << testing::PrintToString(recent_labels());
  const Node root = layout();
  const Node& item = by_label(root, "Conversations récentes")->children[0];
  EXPECT_TRUE(item.enabled);

  // Clicking it reopens the conversation; the submenu waits for the next answer to follow.
  click(item.id);
  EXPECT_EQ(recent_labels().size(), 1u);
}

TEST_F(TrayHostTest, ToggleHidesAndShowsTheWindowAndRenamesItself) {
  GtkWindow* window = harness->window();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));

  click("Masquer le brumeau");
  ASSERT_TRUE(wait_for_label("Afficher le brumeau"));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));

  click("Afficher le brumeau");
  ASSERT_TRUE(wait_for_label("Masquer le brumeau"));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
}

TEST_F(TrayHostTest, AutostartClickRemovesTheEntryAndClearsTheMark) {
  ASSERT_TRUE(std::filesystem::exists(home.path() / ".config/autostart/brumeau.desktop"));
  click("Lancer au démarrage");
  EXPECT_TRUE(test::run_until([&] { return layout().children[6].toggle_state == 0; }, 10s));
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".config/autostart/brumeau.desktop"));
}

TEST_F(TrayHostTest, QuitEndsTheLoopWithStatusZero) {
  click("Quitter");
  ASSERT_TRUE(test::run_until([&] { return harness->app().exit_status().has_value(); }, 10s));
  EXPECT_EQ(harness->app().exit_status(), 0);
}

}  // namespace
}  // namespace brumeau
