#pragma once
// The GTK 3 + WebKitGTK 4.1 implementation of `Shell`: the windows of the configuration with their
// web views, the embedded page served under the program's own URI scheme, page commands and events,
// main-thread dispatch, a pool for blocking jobs, and the tray icon with its menus.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/glib_ptr.h"
#include "webshell/ipc.h"
#include "webshell/main_queue.h"
#include "webshell/shell.h"
#include "webshell/tray/menu_export.h"

typedef struct _AppIndicator AppIndicator;

namespace brumeau::webshell {

class GtkMenuView;

// The URI scheme the embedded files are served under: "brumeau://localhost/index.html".
inline constexpr std::string_view ASSET_SCHEME = "brumeau";
inline constexpr std::string_view ASSET_ORIGIN = "brumeau://localhost";

// The tray icon registers with the desktop's StatusNotifier watcher. The indicator library can
// lose that registration for good when the session bus is slow to hand it its connection, so the
// shell builds the icon again when a watcher is there and the icon is still unregistered after
// this wait, doubling the wait each time up to the cap.
inline constexpr std::chrono::milliseconds TRAY_REGISTER_WAIT{10000};
inline constexpr std::chrono::milliseconds TRAY_REGISTER_WAIT_MAX{60000};

// When the web process of a window's page dies (a crash, the memory limit, an end asked through
// WebKit), nothing of the page shows any more until it is loaded again: the shell loads it again
// after a short wait. A page that takes its process down again at once would be loaded for ever,
// so after so many reloads within the span the shell gives up on it.
inline constexpr std::chrono::milliseconds PAGE_RELOAD_DELAY{1000};
inline constexpr unsigned PAGE_RELOAD_LIMIT = 3;
inline constexpr std::chrono::milliseconds PAGE_RELOAD_SPAN{60000};

struct PageReloadPolicy {
  std::chrono::milliseconds delay = PAGE_RELOAD_DELAY;
  // Reloads within `span` after which one more death is not followed by a reload.
  unsigned limit = PAGE_RELOAD_LIMIT;
  std::chrono::milliseconds span = PAGE_RELOAD_SPAN;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string author;
  std::string description;
};

struct WindowConfig {
  std::string label;
  std::string url;  // a path under the asset origin ("index.html"), or an absolute URL
  std::string title;
  int width = 800;
  int height = 600;
  bool transparent = false;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus = true;  // whether the window takes the keyboard focus when it is created
  bool shadow = true;
  // Pointer input goes through the window to what lies beneath it.
  bool click_through = false;
  bool visible = true;
};

// Everything the shell is built from.
struct AppConfig {
  PackageInfo package;
  std::string identifier;
  std::vector<WindowConfig> windows;
  // Embedded files keyed by their path ("/index.html", "/assets/index-<hash>.js").
  std::map<std::string, std::string, std::less<>> assets;
  std::optional<Icon> default_icon;
  // Content-security-policy hash of the page script; kept for a policy, none is configured.
  std::string script_hash;
  PageReloadPolicy page_reload;
};

// The MIME type the scheme serves a path with, from its extension.
std::string mime_type_for(std::string_view path);

// The setup step the program registers.
using SetupHook = std::function<std::expected<void, std::string>(Shell&)>;

class App;
struct PageEvent;

// Threads for blocking jobs: one is started whenever every thread is busy, up to a bound; idle
// threads wait for the next job.
// Jobs still queued when the pool goes away are dropped; a thread still inside a job finishes it
// on its own (the pool's state lives as long as its threads).
class BlockingPool {
 public:
  explicit BlockingPool(size_t max_threads = 64);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  void spawn(std::function<void()> job);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class App : public Shell {
 public:
  // Needs GTK initialised (gtk_init_check) on the calling thread, which becomes the main thread.
  explicit App(AppConfig config);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void set_command_handler(CommandHandler handler) { command_handler_ = std::move(handler); }
  void set_setup(SetupHook setup) { setup_ = std::move(setup); }

  // Creates the windows of the configuration (their pages start loading), then runs the setup
  // step once. A failing setup step ends the process with "Failed to setup app: " and its error.
  void start();
  // start() when not done yet, then the event loop until exit(); returns the exit status.
  int run();

  // Shell.
  std::expected<void, std::string> emit(std::string_view event, const Json& payload) override;
  std::expected<void, std::string> emit_newest(std::string_view event,
                                               std::function<Json()> make_payload) override;
  void post_to_main(std::function<void()> job) override;
  bool on_main_thread() const override;
  void spawn_blocking(std::function<void()> job) override;
  std::expected<bool, std::string> window_visible(std::string_view label) override;
  std::expected<void, std::string> show_window(std::string_view label) override;
  std::expected<void, std::string> hide_window(std::string_view label) override;
  void exit(int status) override;
  std::expected<MenuItemPtr, std::string> create_item(std::string_view id, std::string_view text,
                                                      bool enabled) override;
  std::expected<MenuItemPtr, std::string> create_check_item(std::string_view id,
                                                            std::string_view text, bool enabled,
                                                            bool checked) override;
  std::expected<MenuItemPtr, std::string> create_submenu(std::string_view id,
                                                         std::string_view text) override;
  std::expected<bool, std::string> is_checked(const MenuItemPtr& item) override;
  std::expected<void, std::string> set_checked(const MenuItemPtr& item, bool checked) override;
  std::expected<void, std::string> set_text(const MenuItemPtr& item,
                                            std::string_view text) override;
  std::expected<std::vector<MenuItemPtr>, std::string> submenu_items(
      const MenuItemPtr& submenu) override;
  std::expected<void, std::string> submenu_remove(const MenuItemPtr& submenu,
                                                  const MenuItemPtr& item) override;
  std::expected<void, std::string> submenu_append(const MenuItemPtr& submenu,
                                                  const MenuItemPtr& item) override;
  std::expected<void, std::string> create_tray(const Icon& icon, std::string_view tooltip,
                                               std::vector<MenuItemPtr> items,
                                               MenuEventHandler on_event) override;
  const Icon* default_icon() const override;
  void set_page_lost_handler(PageLostHandler handler) override {
    page_lost_handler_ = std::move(handler);
  }

  // For tests and the window harness.
  const AppConfig& config() const { return config_; }
  GtkWindow* window(std::string_view label) const;
  WebKitWebView* web_view(std::string_view label) const;
  // The tray's GTK menu, brought up to date.
  GtkMenu* tray_menu();
  const std::string& tray_tooltip() const { return tray_tooltip_; }
  // The PNG the tray icon is drawn from.
  const std::filesystem::path& tray_icon_file() const { return tray_icon_file_; }
  // Delivers an activation of the menu item `id` as the tray would.
  void activate_menu_item(const MenuItemPtr& item);
  bool exit_requested() const { return exit_requested_; }
  // Removes the files the shell made for itself (the tray icon's folder); for a process that
  // leaves without destroying the App.
  void remove_private_files();
  std::optional<int> exit_status() const;
  // How many events named `event` wait for the page of the window `label`, not yet handed to it.
  // Any thread.
  size_t waiting_events(std::string_view label, std::string_view event) const;

 private:
  struct Window;
  struct EventLane;
  struct EventHanded;
  friend struct AppCallbacks;
  friend struct TrayCallbacks;

  void create_window(const WindowConfig& config);
  // Tells the user, on standard error, when the screen of the see-through windows has no
  // compositing manager, and again each time one comes or goes.
  void watch_compositing(GdkScreen* screen);
  void compositing_changed();
  void serve_asset(WebKitURISchemeRequest* request);
  void receive_message(WebKitWebView* view, JSCValue* value, WebKitScriptMessageReply* reply);
  // Events to the pages: each web view has its lane, opened with its window and closed with it.
  void queue_event(std::string_view event, const Json& payload);
  void queue_newest(std::string_view event, std::function<Json()> make_payload);
  void queue_built(PageEvent queued);
  void deliver_events();
  static void event_taken(GObject* view, GAsyncResult* result, gpointer data);
  void open_event_lane(const std::string& label, WebKitWebView* view);
  void close_event_lane(WebKitWebView* view);
  // The lane of a page whose web process died: what waits is dropped, and what is sent until the
  // page is loaded again too, as for any page that does not listen.
  void event_page_gone(WebKitWebView* view);
  void event_page_back(WebKitWebView* view);
  // A window's web process died: says so, loads the page again or gives up on it, and tells the
  // program.
  void page_lost(Window& window, WebKitWebProcessTerminationReason reason);
  void reload_page(Window& window);
  // A load started in a window's view, whoever asked for it: a page lost before is back.
  void page_loading(Window& window);
  // Disconnects what the shell hung on a window's web view before GTK destroys it.
  void release_window(Window& window);
  void build_indicator();
  // Where the tray menu is published: the same for every indicator the shell builds.
  std::string menu_path() const;
  void check_tray_registration();
  void schedule_tray_check();
  void release_tray();

  AppConfig config_;
  std::thread::id main_thread_;
  std::shared_ptr<MainQueue> main_queue_;
  BlockingPool pool_;
  CommandHandler command_handler_;
  SetupHook setup_;
  PageLostHandler page_lost_handler_;
  util::GPtr<WebKitWebContext> context_;
  std::vector<std::unique_ptr<Window>> windows_;
  GdkScreen* compositing_screen_ = nullptr;  // owned by GDK for the whole process
  gulong compositing_handler_ = 0;
  bool composited_ = true;
  GMainLoop* loop_ = nullptr;
  bool started_ = false;
  std::atomic<bool> exit_requested_ = false;
  std::atomic<int> exit_status_ = 0;

  // The tray.
  util::GPtr<AppIndicator> indicator_;
  // The empty menu the indicator library is given; hosts read the menu from `menu_export_`.
  util::GPtr<GtkMenu> tray_stand_in_;
  MenuModel menu_model_;
  MenuExport menu_export_;
  // The GTK menu of the fallback icon, made with the tray.
  std::unique_ptr<GtkMenuView> tray_view_;
  std::string tray_tooltip_;
  std::filesystem::path tray_icon_dir_;
  std::filesystem::path tray_icon_file_;
  // Whether a StatusNotifier watcher owns its name on the session bus, as far as the shell's own
  // watch has heard.
  bool tray_host_present_ = false;
  guint tray_host_watch_ = 0;
  // The watch's connection, the one the indicator lives on; owned by the watch.
  GDBusConnection* tray_bus_ = nullptr;
  guint tray_check_source_ = 0;
  std::chrono::milliseconds tray_next_wait_ = TRAY_REGISTER_WAIT;
  // The id of the indicator built last; each rebuild takes a new one (see build_indicator).
  std::string tray_item_id_;
  unsigned tray_builds_ = 0;
  // Checked by the App's own main-thread jobs, which may run after it is gone.
  std::shared_ptr<App*> alive_;
  // The lanes are filled from any thread and emptied on the main thread.
  mutable std::mutex events_mutex_;
  std::vector<std::shared_ptr<EventLane>> event_lanes_;
  bool delivery_posted_ = false;
};

}  // namespace brumeau::webshell
