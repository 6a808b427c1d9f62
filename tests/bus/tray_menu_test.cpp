// The tray menu's server without a display: the menu model served over com.canonical.dbusmenu on a
// private bus, read and clicked by a host on a connection of its own.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "support/bus.h"
#include "support/display.h"
#include "webshell/main_queue.h"
#include "webshell/tray/menu_export.h"

namespace brumeau {
namespace {

using namespace std::chrono_literals;
using webshell::MenuKind;

class MenuServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(server, nullptr);
    toggle = model.create("toggle", "Masquer le brumeau", true, MenuKind::item);
    guide = model.create("guide", "Mode guide", true, MenuKind::check, false);
    recent = model.create("recent", "Conversations récentes", true, MenuKind::submenu);
    none = model.create("conv:none", "Aucune conversation", false, MenuKind::item);
    ASSERT_TRUE(model.append(recent, none));
    ASSERT_TRUE(model.set_top_level({toggle, guide, recent}));
    model.set_handler([this](const std::string& id) { heard.push_back(id); });
    // The menu as it stands when it is first published, with nothing left to announce.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    ASSERT_TRUE(menu.publish(server, "/Menu"));
  }
  void TearDown() override {
    menu.withdraw();
    g_object_unref(server);
  }

  // Printed reply of one call, or its error, made off the main thread while the main loop serves.
  std::string call(const char* method, GVariant* args) {
    g_variant_ref_sink(args);
    auto future = std::async(std::launch::async, [&] {
      return test::call_method(host, g_dbus_connection_get_unique_name(server), "/Menu",
                               "com.canonical.dbusmenu", method, args);
    });
    test::run_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 20s);
    auto result = future.get();
    g_variant_unref(args);
    if (!result.reply) return "error";
    gchar* text = g_variant_print(result.reply, FALSE);
    std::string out = text;
    g_free(text);
    return out;
  }
  static GVariant* ids(const std::vector<std::int32_t>& list) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, list.data(), list.size(),
                                     sizeof(std::int32_t));
  }
  static GVariant* clicks(const std::vector<std::pair<std::int32_t, const char*>>& list) {
    GVariantBuilder events;
    g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
    for (const auto& [id, name] : list)
      g_variant_builder_add(&events, "(isvu)", id, name, g_variant_new_int32(0), 0u);
    return g_variant_new("(a(isvu))", &events);
  }
  std::string n(const webshell::MenuNodePtr& item) { return std::to_string(item->number()); }

  test::PrivateBus bus;
  GDBusConnection* host = bus.connection();
  GDBusConnection* server = nullptr;
  std::shared_ptr<webshell::MainQueue> queue = std::make_shared<webshell::MainQueue>();
  webshell::MenuModel model;
  webshell::MenuExport menu{model, [this](auto job) { queue->post(std::move(job)); }};
  webshell::MenuNodePtr toggle, guide, recent, none;
  std::vector<std::string> heard;
  static constexpr std::int32_t MISSING = 2'000'000'000;
  static constexpr std::int32_t ALSO_MISSING = 1'999'999'999;
};

// A host's group calls name the same item several times over, with ids that name nothing among
// them: each item is answered, and each bad id reported, once, in the order first named.
TEST_F(MenuServerTest, GroupCallsTakeEachDistinctIdOnce) {
  const char* only_label[] = {"label", nullptr};
  const auto g = guide->number();
  const auto t = toggle->number();
  EXPECT_EQ(call("GetGroupProperties",
                 g_variant_new("(@ai^as)", ids({g, g, t, MISSING, g, 0, MISSING, t}), only_label)),
            "([(" + n(guide) + ", {'label': <'Mode guide'>}), (" + n(toggle) +
                ", {'label': <'Masquer le brumeau'>}), (0, {})],)");
  EXPECT_EQ(call("AboutToShowGroup",
                 g_variant_new("(@ai)", ids({MISSING, g, MISSING, ALSO_MISSING, 0, MISSING}))),
            "([], [2000000000, 1999999999])");

  // Clicks: each item acts once, whatever other events come for it; a disabled item and the
  // menu itself do not act.
  EXPECT_EQ(call("EventGroup", clicks({{g, "hovered"},
                                       {g, "clicked"},
                                       {MISSING, "clicked"},
                                       {g, "clicked"},
                                       {t, "clicked"},
                                       {none->number(), "clicked"},
                                       {0, "clicked"},
                                       {MISSING, "clicked"},
                                       {t, "clicked"}})),
            "([2000000000],)");
  ASSERT_TRUE(test::run_until([&] { return heard.size() == 2; }, 10s));
  test::run_for(100ms);
  EXPECT_EQ(heard, (std::vector<std::string>{"guide", "toggle"}));
  EXPECT_TRUE(guide->checked()) << "flipped once";
  EXPECT_EQ(call("EventGroup", clicks({{MISSING, "clicked"}, {MISSING, "clicked"}})), "error");
}

// A huge list of property names costs one pass over it, not one per item.
TEST_F(MenuServerTest, PropertyNamesNamedManyTimesAreTakenAsASet) {
  std::vector<const char*> names(200'000, "toggle-state");
  names.push_back("label");
  names.push_back(nullptr);
  EXPECT_EQ(call("GetLayout", g_variant_new("(ii^as)", recent->number(), -1, names.data())),
            "(1, (" + n(recent) + ", {'label': <'Conversations récentes'>}, [<(" + n(none) +
                ", {'label': <'Aucune conversation'>}, @av [])>]))");
}

}  // namespace
}  // namespace brumeau
