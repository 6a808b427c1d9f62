// The application shell under a virtual display with the real WebKitGTK: the embedded page, page
// commands and their replies, events, transparency, and the overlay window's settings.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "startup.h"
#include "support/display.h"

// Last: Xlib's macros (None, Success, Bool) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

namespace brumeau {
namespace {

using namespace std::chrono_literals;
using test::WindowHarness;
using webshell::CommandCallPtr;
using webshell::Json;
using webshell::Shell;

TEST(ShellPage, EmbeddedPageLoadsThroughTheSchemeWithItsScriptAndStyle) {
  WindowHarness h;
  ASSERT_TRUE(h.wait_loaded()) << h.load_error().value_or("time-out");
  EXPECT_EQ(*h.evaluate("location.href"), "brumeau://localhost/index.html");
  // The module script ran (it installs the event entry point) and the style sheet applied.
  EXPECT_TRUE(h.wait_for_js("typeof window.__brumeauEvent === 'function'"));
  auto sheets = h.evaluate("document.styleSheets.length");
  ASSERT_TRUE(sheets.has_value()) << sheets.error();
  EXPECT_GE(*sheets, 1);
  EXPECT_EQ(
      *h.evaluate("!!document.getElementById('stage') && !!document.getElementById('bubble')"),
      true);
}

TEST(ShellPage, SchemeServesEachFileWithItsTypeAndRefusesUnknownPaths) {
  WindowHarness h(test::test_page_config("", {{"/data.json", "{\"a\":1}"}, {"/x.css", "p{}"}}));
  ASSERT_TRUE(h.wait_loaded()) << h.load_error().value_or("time-out");
  auto types = h.call(R"(
    const out = {};
    for (const p of ['/index.html', '/ipc.js', '/data.json', '/x.css']) {
      const r = await fetch(p);
      out[p] = r.headers.get('content-type');
    }
    try { await fetch('/missing.js'); out.missing = 'served'; } catch (e) { out.missing = 'refused'; }
    return out;)");
  ASSERT_TRUE(types.has_value()) << types.error();
  EXPECT_EQ((*types)["/index.html"], "text/html");
  EXPECT_EQ((*types)["/ipc.js"], "text/javascript");
  EXPECT_EQ((*types)["/data.json"], "application/json");
  EXPECT_EQ((*types)["/x.css"], "text/css");
  EXPECT_EQ((*types)["missing"], "refused");
}

// A handler that answers "echo" at once, "later" from a worker thread after a while, "fail" with
// a rejection, and declines everything else.
bool test_commands(Shell& shell, const CommandCallPtr& call) {
  if (call->name() == "echo") {
    call->resolve(call->args());
    return true;
  }
  if (call->name() == "fail") {
    call->reject(Json("bad " + call->args().value("why", std::string())));
    return true;
  }
  if (call->name() == "later") {
    shell.spawn_blocking([call] {
      std::this_thread::sleep_for(50ms);
      call->resolve(Json{{"from", "worker"}, {"n", call->args()["n"]}});
    });
    return true;
  }
  return false;
}

TEST(ShellCommands, PageInvokeIsAnsweredAtOnceLaterOrRejected) {
  WindowHarness h(test::test_page_config(), &test_commands);
  ASSERT_TRUE(h.wait_loaded()) << h.load_error().value_or("time-out");
  ASSERT_TRUE(h.wait_for_js("window.ipc"));

  auto echo = h.call("return await ipc.invoke('echo', {x: 1, s: 'é\"<'});");
  ASSERT_TRUE(echo.has_value()) << echo.error();
  EXPECT_EQ(*echo, (Json{{"x", 1}, {"s", "é\"<"}}));

  // Several calls open at once, each settled from a worker thread.
  auto later = h.call(R"(
    const replies = await Promise.all([1, 2, 3].map((n) => ipc.invoke('later', {n})));
    return replies;)");
  ASSERT_TRUE(later.has_value()) << later.error();
  EXPECT_EQ(
      *later,
      Json::parse(R"([{"from":"worker","n":1},{"from":"worker","n":2},{"from":"worker","n":3}])"));

  auto rejected = h.call(R"(
    const out = [];
    for (const [name, args] of [['fail', {why: 'x'}], ['nope', {}]]) {
      try { await ipc.invoke(name, args); out.push('resolved'); } catch (e) { out.push(e); }
    }
    return out;)");
  ASSERT_TRUE(rejected.has_value()) << rejected.error();
  EXPECT_EQ(*rejected, (Json{"bad x", "command nope not found"}));
}

TEST(ShellEvents, EventsFromAWorkerArriveInOrderAndOnlyWhileListened) {
  WindowHarness h(test::test_page_config());
  ASSERT_TRUE(h.wait_loaded()) << h.load_error().value_or("time-out");
  ASSERT_TRUE(h.wait_for_js("window.ipc"));
  // Nobody listens to it yet: this one must not be kept for later. Events arrive in order, so
  // once the mark behind it is heard, it has come and gone.
  ASSERT_TRUE(
      h.call("ipc.listen('mark', () => { window.marked = true; }); return true;").has_value());
  ASSERT_TRUE(h.app().emit("tick", Json(-1)).has_value());
  ASSERT_TRUE(h.app().emit("mark", Json()).has_value());
  ASSERT_TRUE(h.wait_for_js("window.marked === true"));
  ASSERT_TRUE(h.call(R"(
    window.got = [];
    ipc.listen('tick', (e) => got.push(e.payload));
    ipc.listen('odd', (e) => got.push(e.payload));
    return true;)")
                  .has_value());

  constexpr int COUNT = 200;
  std::thread worker([&] {
    for (int i = 0; i < COUNT; ++i) (void)h.app().emit("tick", Json(i));
    // A name and payload that would break glued script text.
    (void)h.app().emit("odd", Json{{"t", "');alert(1)//\u2028</script>"}});
  });
  worker.join();
  ASSERT_TRUE(h.wait_for_js("window.got.length >= " + std::to_string(COUNT + 1)));
  auto got = h.evaluate("window.got");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), static_cast<size_t>(COUNT + 1));
  for (int i = 0; i < COUNT; ++i) ASSERT_EQ((*got)[i], i) << "at " << i;
  EXPECT_EQ((*got)[COUNT], (Json{{"t", "');alert(1)//\u2028</script>"}}));
}

TEST(ShellWindow, SnapshotIsSeeThroughWherePageDrawsNothing) {
  WindowHarness h(test::test_page_config(
      "<div style='position:absolute;left:100px;top:50px;width:40px;height:30px;"
      "background:rgb(255,0,0)'></div>"));
  ASSERT_TRUE(h.wait_loaded()) << h.load_error().value_or("time-out");
  test::run_for(200ms);
  auto shot = h.snapshot();
  ASSERT_TRUE(shot.has_value()) << shot.error();
  ASSERT_EQ(shot->width, 900);
  ASSERT_EQ(shot->height, 480);
  EXPECT_EQ(shot->alpha(10, 10), 0);
  EXPECT_EQ(shot->alpha(899, 479), 0);
  EXPECT_EQ(shot->alpha(120, 65), 255);
  EXPECT_EQ(shot->pixel(120, 65)[0], 255);
  EXPECT_EQ(shot->opaque_count(), 40u * 30u);
}

// X11 properties of the overlay window, read from the server.
std::vector<std::string> atom_list(Display* x, Window window, const char* property) {
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<std::string> names;
  if (XGetWindowProperty(x, window, XInternAtom(x, property, False), 0, 64, False, XA_ATOM, &type,
                         &format, &count, &after, &data) == Success &&
      data) {
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      char* name = XGetAtomName(x, atoms[i]);
      names.emplace_back(name);
      XFree(name);
    }
  }
  if (data) XFree(data);
  return names;
}

bool has(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

TEST(ShellWindow, OverlayIsUndecoratedAboveWithoutTaskbarEntryAndLetsClicksThrough) {
  ASSERT_TRUE(test::start_window_manager());
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  // The window the user is typing in, focused before the overlay comes up.
  GtkWidget* typing = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(typing), 300, 200);
  gtk_widget_show_all(typing);
  Window typing_xid = GDK_WINDOW_XID(gtk_widget_get_window(typing));
  auto focused = [&] {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(x, &focus, &revert);
    return focus;
  };
  auto mapped = [&](Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(x, w, &a) && a.map_state == IsViewable;
  };
  // A map request made while the window manager is still settling in can go unanswered: ask
  // again now and then.
  bool typing_mapped = false;
  for (int attempt = 0; attempt < 20 && !typing_mapped; ++attempt) {
    typing_mapped = test::run_until([&] { return mapped(typing_xid); }, 2s);
    if (!typing_mapped) {
      gtk_widget_hide(typing);
      gtk_widget_show(typing);
    }
  }
  ASSERT_TRUE(typing_mapped);
  GdkDisplay* gdk = gdk_display_get_default();
  ASSERT_TRUE(test::run_until(
      [&] {
        gdk_x11_display_error_trap_push(gdk);
        XSetInputFocus(x, typing_xid, RevertToParent, CurrentTime);
        gdk_x11_display_error_trap_pop_ignored(gdk);
        return focused() == typing_xid;
      },
      10s));

  WindowHarness h;
  GtkWindow* overlay = h.window("overlay");
  ASSERT_NE(overlay, nullptr);
  ASSERT_TRUE(test::run_until(
      [&] {
        GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(overlay));
        return w && gdk_window_is_viewable(w) &&
               has(atom_list(x, GDK_WINDOW_XID(w), "_NET_WM_STATE"), "_NET_WM_STATE_ABOVE");
      },
      10s));
  Window xid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(overlay)));

  auto state = atom_list(x, xid, "_NET_WM_STATE");
  EXPECT_TRUE(has(state, "_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(has(state, "_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_TRUE(has(state, "_NET_WM_STATE_SKIP_PAGER"));

  // Title as the window manager reads it.
  XTextProperty name;
  ASSERT_TRUE(XGetTextProperty(x, xid, &name, XInternAtom(x, "_NET_WM_NAME", False)));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name.value), name.nitems), "brumeau-overlay");
  XFree(name.value);

  // Size and no decorations: Motif hints with decorations 0.
  XWindowAttributes attributes;
  ASSERT_TRUE(XGetWindowAttributes(x, xid, &attributes));
  EXPECT_EQ(attributes.width, 900);
  EXPECT_EQ(attributes.height, 480);
  EXPECT_EQ(attributes.depth, 32) << "an RGBA visual";
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Atom motif = XInternAtom(x, "_MOTIF_WM_HINTS", False);
  ASSERT_EQ(XGetWindowProperty(x, xid, motif, 0, 5, False, AnyPropertyType, &type, &format, &count,
                               &after, &data),
            Success);
  ASSERT_GE(count, 3u);
  auto* hints = reinterpret_cast<unsigned long*>(data);
  EXPECT_TRUE(hints[0] & 2) << "decorations flag set";
  EXPECT_EQ(hints[2], 0u) << "no decorations";
  XFree(data);

  // The overlay came up without taking the keyboard focus.
  test::run_for(300ms);
  EXPECT_EQ(focused(), typing_xid);

  // An empty input shape, also after hiding and showing again.
  auto input_rectangles = [&] {
    int rectangles = -1, ordering = 0;
    XRectangle* list = XShapeGetRectangles(x, xid, ShapeInput, &rectangles, &ordering);
    if (list) XFree(list);
    return rectangles;
  };
  EXPECT_EQ(input_rectangles(), 0);
  ASSERT_TRUE(h.app().hide_window("overlay").has_value());
  EXPECT_EQ(*h.app().window_visible("overlay"), false);
  ASSERT_TRUE(h.app().show_window("overlay").has_value());
  EXPECT_EQ(*h.app().window_visible("overlay"), true);
  test::run_until(
      [&] { return gdk_window_is_viewable(gtk_widget_get_window(GTK_WIDGET(overlay))); }, 5s);
  EXPECT_EQ(input_rectangles(), 0);
  EXPECT_FALSE(h.app().window_visible("nothing").has_value());
  gtk_widget_destroy(typing);
}

}  // namespace
}  // namespace brumeau

namespace brumeau {
namespace {

using namespace std::chrono_literals;
using test::WindowHarness;
using webshell::Json;
using webshell::MenuItemPtr;

TEST(ShellTray, MenuActivationsCheckMarksTextsAndSubmenu) {
  WindowHarness h(test::test_page_config());
  auto& app = h.app();
  auto toggle = app.create_item("toggle", "Masquer", true);
  auto guide = app.create_check_item("guide", "Mode guide", true, false);
  auto saver = app.create_check_item("power-saver", "Économiseur", true, true);
  auto recent = app.create_submenu("recent", "Récentes");
  ASSERT_TRUE(toggle && guide && saver && recent);
  auto none = app.create_item("conv:none", "Aucune conversation", false);
  ASSERT_TRUE(none.has_value());
  ASSERT_TRUE(app.submenu_append(*recent, *none).has_value());

  std::vector<std::string> delivered;
  std::vector<bool> on_main;
  ASSERT_TRUE(app.create_tray(*app.default_icon(), "Brumeau", {*toggle, *guide, *saver, *recent},
                              [&](const std::string& id) {
                                delivered.push_back(id);
                                on_main.push_back(app.on_main_thread());
                              })
                  .has_value());
  EXPECT_EQ(app.tray_tooltip(), "Brumeau");
  // The icon the indicator shows, as a PNG of the default icon's size.
  GdkPixbuf* png = gdk_pixbuf_new_from_file(app.tray_icon_file().c_str(), nullptr);
  ASSERT_NE(png, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(png), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(png), 32);
  g_object_unref(png);
  // The menu holds the four items, in order.
  GList* children = gtk_container_get_children(GTK_CONTAINER(app.tray_menu()));
  EXPECT_EQ(g_list_length(children), 4u);
  g_list_free(children);

  EXPECT_EQ(*app.is_checked(*saver), true);
  EXPECT_EQ(*app.is_checked(*guide), false);
  EXPECT_FALSE(app.is_checked(*toggle).has_value());

  // A user's activation: the id, on the main thread; a check item flips before the handler runs.
  app.activate_menu_item(*toggle);
  app.activate_menu_item(*guide);
  EXPECT_EQ(delivered, (std::vector<std::string>{"toggle", "guide"}));
  EXPECT_EQ(on_main, (std::vector<bool>{true, true}));
  EXPECT_EQ(*app.is_checked(*guide), true);

  // Marks set by the program are not activations.
  ASSERT_TRUE(app.set_checked(*guide, false).has_value());
  ASSERT_TRUE(app.set_checked(*saver, false).has_value());
  ASSERT_TRUE(app.set_checked(*saver, false).has_value());
  EXPECT_EQ(*app.is_checked(*guide), false);
  EXPECT_EQ(*app.is_checked(*saver), false);
  EXPECT_EQ(delivered.size(), 2u);

  ASSERT_TRUE(app.set_text(*toggle, "Afficher le brumeau").has_value());
  auto* toggle_entry =
      GTK_MENU_ITEM(gtk_container_get_children(GTK_CONTAINER(app.tray_menu()))->data);
  EXPECT_STREQ(gtk_menu_item_get_label(toggle_entry), "Afficher le brumeau");

  // The submenu: listed, emptied, refilled; new items are shown and deliver their ids.
  auto items = app.submenu_items(*recent);
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0]->id(), "conv:none");
  ASSERT_TRUE(app.submenu_remove(*recent, (*items)[0]).has_value());
  EXPECT_FALSE(app.submenu_remove(*recent, (*items)[0]).has_value());
  for (const char* id : {"conv:2", "conv:1"}) {
    auto item = app.create_item(id, id, true);
    ASSERT_TRUE(item.has_value());
    ASSERT_TRUE(app.submenu_append(*recent, *item).has_value());
    EXPECT_FALSE(app.submenu_append(*recent, *item).has_value()) << "already in the menu";
  }
  items = app.submenu_items(*recent);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0]->id(), "conv:2");
  EXPECT_EQ((*items)[1]->id(), "conv:1");
  GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(
      g_list_nth_data(gtk_container_get_children(GTK_CONTAINER(app.tray_menu())), 3)));
  GList* shown = gtk_container_get_children(GTK_CONTAINER(submenu));
  ASSERT_EQ(g_list_length(shown), 2u);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(shown->data)));
  g_list_free(shown);
  app.activate_menu_item((*items)[1]);
  EXPECT_EQ(delivered.back(), "conv:1");
  EXPECT_FALSE(app.submenu_items(*toggle).has_value()) << "not a submenu";

  // An item taken out may go back in, also after the GTK menu was brought up to date with it,
  // and the GTK menu then holds it once.
  ASSERT_TRUE(app.submenu_remove(*recent, (*items)[0]).has_value());
  ASSERT_TRUE(app.submenu_append(*recent, (*items)[0]).has_value());
  EXPECT_FALSE(app.submenu_append(*recent, (*items)[0]).has_value()) << "already in the menu";
  app.tray_menu();
  shown = gtk_container_get_children(GTK_CONTAINER(submenu));
  ASSERT_EQ(g_list_length(shown), 2u);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(shown->data)), "conv:1");
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(shown->next->data)), "conv:2");
  g_list_free(shown);
}

TEST(ShellLoop, MainThreadJobsRunInOrderAndExitFromAWorkerEndsTheLoop) {
  int setups = 0;
  bool setup_saw_window = false;
  webshell::App* seen = nullptr;
  WindowHarness h(test::test_page_config(), {}, [&](webshell::Shell& shell) {
    ++setups;
    seen = dynamic_cast<webshell::App*>(&shell);
    setup_saw_window = seen && seen->window("overlay") != nullptr && shell.on_main_thread();
    return std::expected<void, std::string>();
  });
  EXPECT_EQ(setups, 1);
  EXPECT_TRUE(setup_saw_window);
  auto& app = h.app();

  std::vector<int> order;
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i) app.post_to_main([&order, i] { order.push_back(i); });
    // Waits for the main thread's answer.
    int answer = webshell::run_on_main_sync(app, [&] { return app.on_main_thread() ? 7 : -1; });
    app.post_to_main([&order, answer] { order.push_back(answer); });
    app.exit(3);
  });
  int status = app.run();
  worker.join();
  EXPECT_EQ(status, 3);
  ASSERT_EQ(order.size(), 101u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(order[100], 7);
  EXPECT_EQ(setups, 1) << "run() after start() does not set up again";
}

TEST(ShellLoopDeathTest, FailingSetupStopsTheProcessWithItsError) {
  // The child is a fresh process with a display of its own and no session bus at all: a bus
  // daemon would outlive the aborted child and hold the death test's pipe open.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        test::Xvfb display;
        setenv("DISPLAY", display.display().c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        if (!gtk_init_check(nullptr, nullptr)) std::abort();
        webshell::App app(test::test_page_config());
        app.set_setup([](webshell::Shell&) {
          return std::expected<void, std::string>(std::unexpect, "no tray");
        });
        app.start();
        std::fputs("setup failure was ignored\n", stderr);
        std::_Exit(0);
      },
      "brumeau: Failed to setup app: no tray");
}

}  // namespace
}  // namespace brumeau
