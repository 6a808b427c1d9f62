#include "webshell/app.h"

#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "util/paths.h"
#include "util/syserr.h"
#include "webshell/panic.h"

namespace brumeau::webshell {

namespace {

// GObject references held by the shell. The shell releases them on the main thread only.
template <typename T>
struct GObjectUnref {
  void operator()(T* object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

GObjectPtr<GdkPixbuf> pixbuf_from(const Icon& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<size_t>(icon.width) * icon.height * 4)
    return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  return GObjectPtr<GdkPixbuf>(pixbuf);
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string window_url(const WindowConfig& config) {
  if (config.url.find("://") != std::string::npos) return config.url;
  std::string path = config.url;
  if (!starts_with(path, "/")) path = "/" + path;
  return std::string(ASSET_ORIGIN) + path;
}

// Where the program's own pages live; page commands are taken from these only.
bool is_own_page(const char* uri) {
  return uri != nullptr && starts_with(uri, std::string(ASSET_ORIGIN) + "/");
}

}  // namespace

// --- Main-thread queue

void MainQueue::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  if (scheduled_) return;
  scheduled_ = true;
  // An idle source on the default context, not g_main_context_invoke: invoke runs the job at once
  // on a thread that can acquire the context, which may be a worker while the loop is not running.
  auto* self = new std::shared_ptr<MainQueue>(shared_from_this());
  g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, self,
                  [](gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); });
}

gboolean MainQueue::drain(gpointer data) {
  MainQueue& queue = **static_cast<std::shared_ptr<MainQueue>*>(data);
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(queue.mutex_);
    jobs.swap(queue.jobs_);
    queue.scheduled_ = false;
  }
  for (auto& job : jobs) job();
  return G_SOURCE_REMOVE;
}

// --- Blocking pool

struct BlockingPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  size_t threads = 0;
  size_t idle = 0;
  size_t max_threads = 0;
  bool stopping = false;
};

namespace {
void pool_work(std::shared_ptr<BlockingPool::State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    ++state->idle;
    state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
    --state->idle;
    if (state->stopping) break;
    auto job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
  --state->threads;
}
}  // namespace

BlockingPool::BlockingPool(size_t max_threads) : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads;
}

BlockingPool::~BlockingPool() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->jobs);
  }
  state_->wake.notify_all();
  // `dropped` goes here, outside the lock: dropping a job may settle a command call.
}

void BlockingPool::spawn(std::function<void()> job) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopping) return;
  state_->jobs.push_back(std::move(job));
  if (state_->jobs.size() > state_->idle && state_->threads < state_->max_threads) {
    ++state_->threads;
    std::thread(pool_work, state_).detach();
  } else {
    state_->wake.notify_one();
  }
}

// --- Menu items

namespace {

class GtkMenuEntry : public MenuItem {
 public:
  GtkMenuEntry(std::string id, GtkWidget* widget, bool check)
      : id_(std::move(id)), widget_(GTK_WIDGET(g_object_ref_sink(widget))), check_(check) {}
  ~GtkMenuEntry() override {
    if (submenu_) g_object_unref(submenu_);
    g_object_unref(widget_);
  }
  const std::string& id() const override { return id_; }
  GtkWidget* widget() const { return widget_; }
  bool check() const { return check_; }
  GtkMenu* submenu() const { return submenu_; }
  void set_submenu(GtkMenu* menu) {
    submenu_ = GTK_MENU(g_object_ref_sink(menu));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget_), GTK_WIDGET(submenu_));
  }
  std::vector<MenuItemPtr>& children() { return children_; }
  gulong activate_handler = 0;

 private:
  std::string id_;
  GtkWidget* widget_;
  bool check_;
  GtkMenu* submenu_ = nullptr;
  std::vector<MenuItemPtr> children_;
};

struct ActivateData {
  std::weak_ptr<MenuEventHandler> handler;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* activate = static_cast<ActivateData*>(data);
  auto slot = activate->handler.lock();
  if (!slot || !*slot) return;
  // Copies: the handler may rebuild the menu that holds this item.
  MenuEventHandler handler = *slot;
  std::string id = activate->id;
  handler(id);
}

void connect_activate(GtkWidget* widget, gulong& handler_id,
                      const std::shared_ptr<MenuEventHandler>& handler, std::string_view id) {
  handler_id = g_signal_connect_data(
      widget, "activate", G_CALLBACK(on_item_activate), new ActivateData{handler, std::string(id)},
      [](gpointer data, GClosure*) { delete static_cast<ActivateData*>(data); }, GConnectFlags(0));
}

std::expected<std::shared_ptr<GtkMenuEntry>, std::string> entry_of(const MenuItemPtr& item) {
  auto entry = std::dynamic_pointer_cast<GtkMenuEntry>(item);
  if (!entry) return std::unexpected("not a menu item of this shell");
  return entry;
}

}  // namespace

// --- Windows

struct App::Window {
  WindowConfig config;
  GtkWidget* window = nullptr;  // a toplevel: GTK owns it until it is destroyed
  WebKitWebView* view = nullptr;
  GObjectPtr<WebKitUserContentManager> content;
  gulong destroy_handler = 0;
};

// Signal trampolines with access to App's private members.
struct AppCallbacks {
  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<App*>(data)->serve_asset(request);
  }
  static gboolean message(WebKitUserContentManager* manager, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer data) {
    auto* app = static_cast<App*>(data);
    for (auto& window : app->windows_) {
      if (window->content.get() == manager) {
        app->receive_message(window->view, value, reply);
        return TRUE;
      }
    }
    webkit_script_message_reply_return_error_message(reply, "no such web view");
    return TRUE;
  }
  static void destroyed(GtkWidget* widget, gpointer data) {
    auto* app = static_cast<App*>(data);
    std::erase_if(app->windows_, [widget](const auto& w) { return w->window == widget; });
  }
};

namespace {

gboolean paint_transparent(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_save(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

// An empty input shape: pointer events fall through to the windows beneath. The region is given
// to GTK, which keeps it and sets it again whenever it makes the native window; it is also set on
// the native window directly after each map and configure, because the toolkit and the window
// manager may otherwise leave the window with its default shape after it first appears.
void clear_input_shape(GtkWidget* widget) {
  cairo_region_t* empty = cairo_region_create();
  gtk_widget_input_shape_combine_region(widget, empty);
  if (GdkWindow* gdk_window = gtk_widget_get_window(widget))
    gdk_window_input_shape_combine_region(gdk_window, empty, 0, 0);
  cairo_region_destroy(empty);
}

void on_realize_click_through(GtkWidget* widget, gpointer) { clear_input_shape(widget); }
gboolean on_event_click_through(GtkWidget* widget, GdkEvent*, gpointer) {
  clear_input_shape(widget);
  return FALSE;
}

}  // namespace

std::string mime_type_for(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> TYPES[] = {
      {".html", "text/html"},    {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},      {".json", "application/json"}, {".png", "image/png"},
      {".svg", "image/svg+xml"}, {".wasm", "application/wasm"}, {".txt", "text/plain"},
      {".ico", "image/x-icon"},  {".woff2", "font/woff2"}};
  for (const auto& [ext, type] : TYPES) {
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext)
      return std::string(type);
  }
  return "application/octet-stream";
}

App::App(AppConfig config)
    : config_(std::move(config)),
      main_thread_(std::this_thread::get_id()),
      main_queue_(std::make_shared<MainQueue>()),
      menu_handler_(std::make_shared<MenuEventHandler>()),
      alive_(std::make_shared<App*>(this)) {
  loop_ = g_main_loop_new(nullptr, FALSE);
  // An ephemeral context: the page keeps nothing on disk, and tests running side by side do not
  // share caches or storage.
  context_ = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context_, std::string(ASSET_SCHEME).c_str(),
                                         &AppCallbacks::serve, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security,
                                                        std::string(ASSET_SCHEME).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(ASSET_SCHEME).c_str());
  if (config_.default_icon) {
    if (auto pixbuf = pixbuf_from(*config_.default_icon)) gtk_window_set_default_icon(pixbuf.get());
  }
}

App::~App() {
  alive_.reset();
  *menu_handler_ = nullptr;
  for (auto& window : windows_) {
    g_signal_handler_disconnect(window->window, window->destroy_handler);
    gtk_widget_destroy(window->window);
  }
  windows_.clear();
  tray_items_.clear();
  if (indicator_) g_object_unref(indicator_);
  if (tray_menu_) {
    gtk_widget_destroy(GTK_WIDGET(tray_menu_));
    g_object_unref(tray_menu_);
  }
  remove_private_files();
  if (context_) g_object_unref(context_);
  if (loop_) g_main_loop_unref(loop_);
}

void App::remove_private_files() {
  if (tray_icon_dir_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(tray_icon_dir_, ignored);
  tray_icon_dir_.clear();
}

void App::start() {
  if (started_) return;
  started_ = true;
  for (const auto& window : config_.windows) create_window(window);
  if (setup_) {
    auto result = setup_(*this);
    if (!result) panic("Failed to setup app: " + result.error());
  }
}

int App::run() {
  start();
  if (!exit_requested_) g_main_loop_run(loop_);
  return exit_status_;
}

void App::create_window(const WindowConfig& config) {
  auto window = std::make_unique<Window>();
  window->config = config;

  window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtk_window = GTK_WINDOW(window->window);
  gtk_window_set_title(gtk_window, config.title.c_str());
  gtk_window_set_default_size(gtk_window, config.width, config.height);
  gtk_window_set_decorated(gtk_window, config.decorations);
  gtk_window_set_keep_above(gtk_window, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(gtk_window, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(gtk_window, config.skip_taskbar);
  gtk_window_set_focus_on_map(gtk_window, config.focus);
  if (config_.default_icon) {
    if (auto pixbuf = pixbuf_from(*config_.default_icon))
      gtk_window_set_icon(gtk_window, pixbuf.get());
  }

  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window->window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
      gtk_widget_set_visual(window->window, visual);
    gtk_widget_set_app_paintable(window->window, TRUE);
    g_signal_connect(window->window, "draw", G_CALLBACK(paint_transparent), nullptr);
  }
  if (config.click_through) {
    g_signal_connect(window->window, "realize", G_CALLBACK(on_realize_click_through), nullptr);
    g_signal_connect(window->window, "map-event", G_CALLBACK(on_event_click_through), nullptr);
    g_signal_connect(window->window, "configure-event", G_CALLBACK(on_event_click_through),
                     nullptr);
    clear_input_shape(window->window);
  }

  window->content.reset(webkit_user_content_manager_new());
  g_signal_connect(window->content.get(), "script-message-with-reply-received::brumeau",
                   G_CALLBACK(&AppCallbacks::message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(window->content.get(),
                                                                         "brumeau", nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_webgl(settings, TRUE);
  // Always composited: the page is one WebGL canvas, and the software GL of a virtual display
  // serves it as well as a GPU does.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                              "user-content-manager", window->content.get(),
                                              "settings", settings, nullptr));
  g_object_unref(settings);
  if (config.transparent) {
    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(window->view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
  window->destroy_handler =
      g_signal_connect(window->window, "destroy", G_CALLBACK(&AppCallbacks::destroyed), this);

  std::string url = window_url(config);
  webkit_web_view_load_uri(window->view, url.c_str());
  if (config.visible) gtk_widget_show_all(window->window);
  windows_.push_back(std::move(window));
}

void App::serve_asset(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string key = (path && *path) ? path : "/";
  if (key == "/") key = "/index.html";
  auto found = config_.assets.find(key);
  if (found == config_.assets.end()) {
    ErrorPtr error(
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no embedded file %s", key.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const std::string& body = found->second;
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  std::string mime = mime_type_for(key);
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  // The type also as a header, which is what the page's fetch() sees.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

namespace {
// A page's pending reply. Its references are taken and dropped on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  void answer(const std::string& text) {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};
}  // namespace

void App::receive_message(WebKitWebView* view, JSCValue* value, WebKitScriptMessageReply* reply) {
  // Commands come from the program's own page only, never from something the view was led to.
  if (!is_own_page(webkit_web_view_get_uri(view))) {
    webkit_script_message_reply_return_value(
        reply, jsc_value_new_string(
                   jsc_value_get_context(value),
                   reply_text(false, Json("commands are not available to this page")).c_str()));
    return;
  }
  std::string text;
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    text = raw ? raw : "";
    g_free(raw);
  } else {
    char* raw = jsc_value_to_json(value, 0);
    text = raw ? raw : "";
    g_free(raw);
  }
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  // The call settles once, from any thread; the answer is carried to the main thread.
  std::weak_ptr<MainQueue> queue = main_queue_;
  dispatch_page_message(*this, text, command_handler_, [queue, pending](std::string reply_json) {
    auto target = queue.lock();
    if (!target) return;  // the shell is gone; the page with it
    target->post([pending, reply_json = std::move(reply_json)] {
      std::unique_ptr<PendingReply> owned(pending);
      owned->answer(reply_json);
    });
  });
}

// --- Shell

std::expected<void, std::string> App::emit(std::string_view event, const Json& payload) {
  std::string script = event_script(event, payload);
  std::weak_ptr<App*> alive = alive_;
  post_to_main([this, alive, script = std::move(script)] {
    if (alive.expired()) return;
    for (auto& window : windows_) {
      webkit_web_view_evaluate_javascript(window->view, script.data(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  });
  return {};
}

void App::post_to_main(std::function<void()> job) { main_queue_->post(std::move(job)); }

bool App::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void App::spawn_blocking(std::function<void()> job) { pool_.spawn(std::move(job)); }

GtkWindow* App::window(std::string_view label) const {
  for (const auto& window : windows_)
    if (window->config.label == label) return GTK_WINDOW(window->window);
  return nullptr;
}

WebKitWebView* App::web_view(std::string_view label) const {
  for (const auto& window : windows_)
    if (window->config.label == label) return window->view;
  return nullptr;
}

std::expected<bool, std::string> App::window_visible(std::string_view label) {
  GtkWindow* found = window(label);
  if (!found) return std::unexpected("no window labelled " + std::string(label));
  return gtk_widget_get_visible(GTK_WIDGET(found)) != FALSE;
}

std::expected<void, std::string> App::show_window(std::string_view label) {
  GtkWindow* found = window(label);
  if (!found) return std::unexpected("no window labelled " + std::string(label));
  gtk_widget_show(GTK_WIDGET(found));
  return {};
}

std::expected<void, std::string> App::hide_window(std::string_view label) {
  GtkWindow* found = window(label);
  if (!found) return std::unexpected("no window labelled " + std::string(label));
  gtk_widget_hide(GTK_WIDGET(found));
  return {};
}

void App::exit(int status) {
  exit_status_ = status;
  exit_requested_ = true;
  // Through the queue: what this thread posted before runs first. A loop not running yet sees
  // the flag in run().
  GMainLoop* loop = g_main_loop_ref(loop_);
  main_queue_->post([loop] {
    g_main_loop_quit(loop);
    g_main_loop_unref(loop);
  });
}

std::optional<int> App::exit_status() const {
  if (!exit_requested_) return std::nullopt;
  return exit_status_.load();
}

const Icon* App::default_icon() const {
  return config_.default_icon ? &*config_.default_icon : nullptr;
}

// --- Menus and tray

std::expected<MenuItemPtr, std::string> App::create_item(std::string_view id, std::string_view text,
                                                         bool enabled) {
  std::string label(text);
  auto entry = std::make_shared<GtkMenuEntry>(std::string(id),
                                              gtk_menu_item_new_with_label(label.c_str()), false);
  gtk_widget_set_sensitive(entry->widget(), enabled);
  connect_activate(entry->widget(), entry->activate_handler, menu_handler_, id);
  return entry;
}

std::expected<MenuItemPtr, std::string> App::create_check_item(std::string_view id,
                                                               std::string_view text, bool enabled,
                                                               bool checked) {
  std::string label(text);
  auto entry = std::make_shared<GtkMenuEntry>(
      std::string(id), gtk_check_menu_item_new_with_label(label.c_str()), true);
  gtk_widget_set_sensitive(entry->widget(), enabled);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry->widget()), checked);
  connect_activate(entry->widget(), entry->activate_handler, menu_handler_, id);
  return entry;
}

std::expected<MenuItemPtr, std::string> App::create_submenu(std::string_view id,
                                                            std::string_view text) {
  std::string label(text);
  auto entry = std::make_shared<GtkMenuEntry>(std::string(id),
                                              gtk_menu_item_new_with_label(label.c_str()), false);
  entry->set_submenu(GTK_MENU(gtk_menu_new()));
  return entry;
}

std::expected<bool, std::string> App::is_checked(const MenuItemPtr& item) {
  auto entry = entry_of(item);
  if (!entry) return std::unexpected(entry.error());
  if (!(*entry)->check()) return std::unexpected("menu item " + item->id() + " has no check mark");
  return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM((*entry)->widget())) != FALSE;
}

std::expected<void, std::string> App::set_checked(const MenuItemPtr& item, bool checked) {
  auto entry = entry_of(item);
  if (!entry) return std::unexpected(entry.error());
  if (!(*entry)->check()) return std::unexpected("menu item " + item->id() + " has no check mark");
  // GTK changes a check mark by activating the item; that is not the user's choice, so the
  // handler does not hear of it.
  GtkWidget* widget = (*entry)->widget();
  if ((*entry)->activate_handler) g_signal_handler_block(widget, (*entry)->activate_handler);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked);
  if ((*entry)->activate_handler) g_signal_handler_unblock(widget, (*entry)->activate_handler);
  return {};
}

std::expected<void, std::string> App::set_text(const MenuItemPtr& item, std::string_view text) {
  auto entry = entry_of(item);
  if (!entry) return std::unexpected(entry.error());
  std::string label(text);
  gtk_menu_item_set_label(GTK_MENU_ITEM((*entry)->widget()), label.c_str());
  return {};
}

std::expected<std::vector<MenuItemPtr>, std::string> App::submenu_items(
    const MenuItemPtr& submenu) {
  auto entry = entry_of(submenu);
  if (!entry) return std::unexpected(entry.error());
  if (!(*entry)->submenu())
    return std::unexpected("menu item " + submenu->id() + " is not a submenu");
  return (*entry)->children();
}

std::expected<void, std::string> App::submenu_remove(const MenuItemPtr& submenu,
                                                     const MenuItemPtr& item) {
  auto entry = entry_of(submenu);
  if (!entry) return std::unexpected(entry.error());
  if (!(*entry)->submenu())
    return std::unexpected("menu item " + submenu->id() + " is not a submenu");
  auto child = entry_of(item);
  if (!child) return std::unexpected(child.error());
  auto& children = (*entry)->children();
  auto found = std::find(children.begin(), children.end(), item);
  if (found == children.end())
    return std::unexpected("menu item " + item->id() + " is not in " + submenu->id());
  gtk_container_remove(GTK_CONTAINER((*entry)->submenu()), (*child)->widget());
  children.erase(found);
  return {};
}

std::expected<void, std::string> App::submenu_append(const MenuItemPtr& submenu,
                                                     const MenuItemPtr& item) {
  auto entry = entry_of(submenu);
  if (!entry) return std::unexpected(entry.error());
  if (!(*entry)->submenu())
    return std::unexpected("menu item " + submenu->id() + " is not a submenu");
  auto child = entry_of(item);
  if (!child) return std::unexpected(child.error());
  if (gtk_widget_get_parent((*child)->widget()))
    return std::unexpected("menu item " + item->id() + " is already in a menu");
  gtk_menu_shell_append(GTK_MENU_SHELL((*entry)->submenu()), (*child)->widget());
  gtk_widget_show((*child)->widget());
  (*entry)->children().push_back(item);
  return {};
}

std::expected<void, std::string> App::create_tray(const Icon& icon, std::string_view tooltip,
                                                  std::vector<MenuItemPtr> items,
                                                  MenuEventHandler on_event) {
  if (indicator_) return std::unexpected("the tray icon is already built");
  std::vector<std::shared_ptr<GtkMenuEntry>> entries;
  for (const auto& item : items) {
    auto entry = entry_of(item);
    if (!entry) return std::unexpected(entry.error());
    if (gtk_widget_get_parent((*entry)->widget()))
      return std::unexpected("menu item " + item->id() + " is already in a menu");
    entries.push_back(*entry);
  }
  auto pixbuf = pixbuf_from(icon);
  if (!pixbuf) return std::unexpected("the tray icon image is not a valid RGBA image");

  // The indicator takes its icon by file name: a PNG in a folder of this process's own.
  std::string pattern = (runtime_dir() / "brumeau-tray-XXXXXX").string();
  if (!mkdtemp(pattern.data()))
    return std::unexpected("cannot create the tray icon folder: " + system_error_text(errno));
  tray_icon_dir_ = pattern;
  tray_icon_file_ = tray_icon_dir_ / "brumeau-tray.png";
  GError* raw_error = nullptr;
  if (!gdk_pixbuf_save(pixbuf.get(), tray_icon_file_.c_str(), "png", &raw_error, nullptr)) {
    ErrorPtr error(raw_error);
    return std::unexpected("cannot write the tray icon: " + std::string(error->message));
  }

  GtkMenu* menu = GTK_MENU(g_object_ref_sink(gtk_menu_new()));
  for (const auto& entry : entries) gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry->widget());
  gtk_widget_show_all(GTK_WIDGET(menu));

  const char* id = config_.identifier.empty() ? "brumeau" : config_.identifier.c_str();
  indicator_ = app_indicator_new_with_path(
      id, "brumeau-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS, tray_icon_dir_.c_str());
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(indicator_, menu);

  tray_menu_ = menu;
  tray_items_ = std::move(items);
  tray_tooltip_ = std::string(tooltip);
  *menu_handler_ = std::move(on_event);
  return {};
}

void App::activate_menu_item(const MenuItemPtr& item) {
  auto entry = entry_of(item);
  if (entry) gtk_menu_item_activate(GTK_MENU_ITEM((*entry)->widget()));
}

}  // namespace brumeau::webshell
