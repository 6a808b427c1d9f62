// The shell's wire without a display: page messages in, replies out; the event script; the tray
// menu's model and the notices it gives; and the built-in configuration's constant parts.
#include <gtest/gtest.h>

#include <thread>

#include "startup.h"
#include "support/fake_shell.h"
#include "webshell/ipc.h"
#include "webshell/tray/menu_model.h"

namespace brumeau {
namespace {

using namespace std::chrono_literals;
using webshell::CommandCallPtr;
using webshell::Json;
using webshell::Shell;

// Sends one page message and waits for its reply text.
struct Exchange {
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::string> replies;
  // Set when the reply function the dispatch was given, and every copy of it, is destroyed: no
  // further reply can arrive after that.
  bool reply_gone = false;

  std::string send(Shell& shell, std::string_view message,
                   const webshell::CommandHandler& handler) {
    std::shared_ptr<void> token(nullptr, [this](void*) {
      std::lock_guard lock(mutex);
      reply_gone = true;
      done.notify_all();
    });
    webshell::dispatch_page_message(shell, message, handler,
                                    [this, token = std::move(token)](std::string text) {
                                      std::lock_guard lock(mutex);
                                      replies.push_back(std::move(text));
                                      done.notify_all();
                                    });
    std::unique_lock lock(mutex);
    done.wait_for(lock, 5s, [this] { return !replies.empty(); });
    return replies.empty() ? "<no reply>" : replies.front();
  }

  // The replies once no more can come, or nullopt when the reply function is still held.
  std::optional<std::size_t> final_count() {
    std::unique_lock lock(mutex);
    if (!done.wait_for(lock, 5s, [this] { return reply_gone; })) return std::nullopt;
    return replies.size();
  }
};

bool handler(Shell& shell, const CommandCallPtr& call) {
  if (call->name() == "echo") {
    call->resolve(call->args());
    return true;
  }
  if (call->name() == "refuse") {
    call->reject(Json("non"));
    return true;
  }
  if (call->name() == "later") {
    shell.spawn_blocking([call] {
      std::this_thread::sleep_for(20ms);
      call->resolve(Json(42));
    });
    return true;
  }
  if (call->name() == "declined-after-reply") {
    call->resolve(Json("first"));
    return false;
  }
  if (call->name() == "dropped") return true;  // taken, never answered: the call is dropped
  return false;
}

TEST(ShellDispatch, MessagesGetTheirReplyOrRejection) {
  struct Case {
    std::string message;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"cmd":"echo","args":{"b":[1,2],"a":"é"}})", R"({"ok":{"a":"é","b":[1,2]}})"},
      {R"({"cmd":"echo"})", R"({"ok":{}})"},
      {R"({"cmd":"echo","args":null})", R"({"ok":null})"},
      {R"({"cmd":"refuse","args":{}})", R"({"err":"non"})"},
      {R"({"cmd":"later","args":{}})", R"({"ok":42})"},
      {R"({"cmd":"nope","args":{}})", R"({"err":"command nope not found"})"},
      {R"({"cmd":"declined-after-reply","args":{}})", R"({"ok":"first"})"},
      {R"({"cmd":"dropped","args":{}})",
       R"({"err":"command dropped was dropped without a reply"})"},
      {R"(not json)",
       R"({"err":"invalid command message: expected {\"cmd\": name, \"args\": value}"})"},
      {R"({"args":{}})",
       R"({"err":"invalid command message: expected {\"cmd\": name, \"args\": value}"})"},
      {R"({"cmd":7})",
       R"({"err":"invalid command message: expected {\"cmd\": name, \"args\": value}"})"},
  };
  test::FakeShell shell;
  for (const auto& c : cases) {
    Exchange exchange;
    EXPECT_EQ(exchange.send(shell, c.message, &handler), c.reply) << c.message;
    // Exactly one reply, also for a call that was answered and then declined.
    EXPECT_EQ(exchange.final_count(), 1u) << c.message;
  }
}

TEST(ShellDispatch, NoHandlerMeansNotFound) {
  test::FakeShell shell;
  Exchange exchange;
  EXPECT_EQ(exchange.send(shell, R"({"cmd":"place","args":{"x":1,"y":2}})", nullptr),
            R"({"err":"command place not found"})");
}

TEST(ShellDispatch, RepliesWithInvalidUtf8AreStillWritten) {
  // A reply built from outside bytes must not throw on the way to the page.
  EXPECT_EQ(webshell::reply_text(true, Json(std::string("a\xff"))), "{\"ok\":\"a\xEF\xBF\xBD\"}");
}

// What the menu server tells hosts follows from the model's notices: one for each change a host
// must hear of, none for a change that changes nothing, and an activation's own before the
// handler runs.
TEST(TrayMenuModel, EditsAndActivationsGiveTheNoticesHostsNeed) {
  struct Heard : webshell::MenuObserver {
    std::vector<std::string> notices;
    void item_changed(const webshell::MenuNode& item) override {
      notices.push_back("item " + item.id());
    }
    void layout_changed(const webshell::MenuNode& parent) override {
      notices.push_back("layout " + parent.id());
    }
  } heard;
  webshell::MenuModel model;
  model.add_observer(&heard);
  using webshell::MenuKind;
  auto guide = model.create("guide", "Mode guide", true, MenuKind::check, false);
  auto toggle = model.create("toggle", "Masquer", true, MenuKind::item);
  auto recent = model.create("recent", "Récentes", true, MenuKind::submenu);
  auto none = model.create("conv:none", "Aucune conversation", false, MenuKind::item);
  EXPECT_NE(guide->number(), toggle->number());
  EXPECT_EQ(model.find(toggle->number()), toggle);
  EXPECT_EQ(model.find(0).get(), &model.root());
  EXPECT_EQ(model.find(1'999'999'999), nullptr);
  ASSERT_TRUE(model.set_top_level({toggle, guide, recent}));
  EXPECT_FALSE(model.set_top_level({none})) << "built once";
  EXPECT_TRUE(heard.notices.empty()) << "nothing has read the menu yet";

  std::vector<std::string> handled;
  model.set_handler([&](const std::string& id) {
    handled.push_back(id + " after " + std::to_string(heard.notices.size()) + " notices, " +
                      (*model.is_checked(guide) ? "guide checked" : "guide unchecked"));
  });
  model.activate(*guide);
  model.activate(*toggle);
  model.activate(*recent);
  EXPECT_EQ(handled, (std::vector<std::string>{"guide after 1 notices, guide checked",
                                               "toggle after 1 notices, guide checked"}));

  ASSERT_TRUE(model.set_checked(guide, true));
  ASSERT_TRUE(model.set_checked(guide, false));
  ASSERT_TRUE(model.set_label(toggle, "Masquer"));
  ASSERT_TRUE(model.append(recent, none));
  EXPECT_EQ(model.append(recent, none).error(), "menu item conv:none is already in a menu");
  ASSERT_TRUE(model.remove(recent, none));
  EXPECT_EQ(model.remove(recent, none).error(), "menu item conv:none is not in recent");
  EXPECT_EQ(heard.notices, (std::vector<std::string>{"item guide", "item guide", "item toggle",
                                                     "layout recent", "layout recent"}));
  EXPECT_EQ(model.is_checked(toggle).error(), "menu item toggle has no check mark");
  EXPECT_EQ(model.items_of(toggle).error(), "menu item toggle is not a submenu");
  webshell::MenuModel other;
  EXPECT_EQ(other.append(other.create("x", "x", true, MenuKind::submenu), toggle).error(),
            "not a menu item of this shell");
  model.remove_observer(&heard);
}

TEST(StartUp, BuiltInConfiguration) {
  webshell::AppConfig config = build_app_context();
  EXPECT_EQ(config.package.name, "brumeau");
  EXPECT_EQ(config.package.version, "0.1.0");
  EXPECT_EQ(config.package.author, "Corvane");
  EXPECT_EQ(config.package.description, "Mascotte IA de bureau");
  EXPECT_EQ(config.identifier, "org.corvane.brumeau");
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& w = config.windows[0];
  EXPECT_EQ(w.label, "overlay");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "brumeau-overlay");
  EXPECT_EQ(w.width, 900);
  EXPECT_EQ(w.height, 480);
  EXPECT_TRUE(w.transparent && w.always_on_top && w.skip_taskbar && w.click_through && w.visible);
  EXPECT_FALSE(w.decorations || w.focus || w.shadow);

  // The three page files, the script and style sheet under /assets/ as the document names them.
  ASSERT_EQ(config.assets.size(), 3u);
  ASSERT_TRUE(config.assets.contains("/index.html"));
  std::string script_path, style_path;
  for (const auto& [path, content] : config.assets) {
    if (path.ends_with(".js")) script_path = path;
    if (path.ends_with(".css")) style_path = path;
  }
  EXPECT_TRUE(script_path.starts_with("/assets/index-"));
  EXPECT_TRUE(style_path.starts_with("/assets/index-"));
  const std::string& html = config.assets.at("/index.html");
  EXPECT_NE(html.find("src=\"" + script_path + "\""), std::string::npos);
  EXPECT_NE(html.find("href=\"" + style_path + "\""), std::string::npos);
  EXPECT_EQ(config.script_hash, script_hash(config.assets.at(script_path)));
  EXPECT_EQ(webshell::mime_type_for(script_path), "text/javascript");
  EXPECT_EQ(webshell::mime_type_for(style_path), "text/css");
  EXPECT_EQ(webshell::mime_type_for("/index.html"), "text/html");
}

TEST(StartUp, ScriptHashIsQuotedBase64OfSha256) {
  // Known digests: SHA-256 of "" and of "abc".
  EXPECT_EQ(script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(script_hash("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  EXPECT_EQ(script_hash("abc").size(), 53u);
}

TEST(StartUp, DefaultIconHasTwoRingsWithDotsOnATransparentGround) {
  webshell::Icon icon = default_icon();
  ASSERT_EQ(icon.width, 32);
  ASSERT_EQ(icon.height, 32);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  auto px = [&](int x, int y) { return &icon.rgba[(y * 32 + x) * 4]; };
  auto is = [&](int x, int y, std::uint32_t rgb) {
    const std::uint8_t* p = px(x, y);
    return p[3] == 255 && p[0] == (rgb >> 16) && p[1] == ((rgb >> 8) & 0xff) &&
           p[2] == (rgb & 0xff);
  };
  EXPECT_EQ(px(0, 0)[3], 0);
  EXPECT_EQ(px(31, 31)[3], 0);
  EXPECT_EQ(px(31, 0)[3], 0);
  EXPECT_EQ(px(0, 31)[3], 0);
  // Yellow upper right: its dot at the centre (20, 12), its ring 8.5 px out, open in between.
  EXPECT_TRUE(is(20, 12, 0xffc131));
  EXPECT_TRUE(is(28, 12, 0xffc131));
  EXPECT_EQ(px(25, 12)[3], 0);
  // Teal lower left: dot at (12, 20), ring to its left.
  EXPECT_TRUE(is(11, 20, 0x24c8db));
  EXPECT_TRUE(is(3, 20, 0x24c8db));
  EXPECT_EQ(px(7, 20)[3], 0);
}

}  // namespace
}  // namespace brumeau
