// The tray as a desktop's tray host sees it: the real App registers its indicator with a mocked
// StatusNotifier watcher on a private session bus, and the test reads and clicks the menu over
// com.canonical.dbusmenu, as a host would.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "answer.h"
#include "brain/history.h"
#include "lib.h"
#include "support/bus.h"
#include "support/display.h"
#include "support/temp.h"
#include "tray/tray.h"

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

  Node layout() {
    auto result = off_main([&] {
      const char* none[] = {nullptr};
      return test::call_method(host, item_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii^as)", 0, -1, none));
    });
    EXPECT_TRUE(result.reply) << result.error;
    if (!result.reply) return {};
    GVariant* root = g_variant_get_child_value(result.reply, 1);
    Node node = parse_node(root);
    g_variant_unref(root);
    return node;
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
