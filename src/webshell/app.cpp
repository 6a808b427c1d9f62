// The App's life: its construction and teardown, start-up, the event loop and the exit, and the
// threads it hands work to.
#include <libayatana-appindicator/app-indicator.h>

#include "webshell/app_private.h"
#include "webshell/panic.h"

namespace brumeau::webshell {

GObjectPtr<GdkPixbuf> pixbuf_from(const Icon& icon) {
  // Returns null unless rgba holds exactly width × height × 4 bytes (16 × 16 needs 1024); the
  // pixbuf is 8-bit RGB with alpha, with rows 4 × width bytes apart.
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<size_t>(icon.width) * icon.height * 4)
    return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                icon.height, icon.width * 4);
  // The pixbuf holds its own reference to the bytes, so this one can be dropped.
  g_bytes_unref(bytes);
  return GObjectPtr<GdkPixbuf>(pixbuf);
}

App::App(AppConfig config)
    : config_(std::move(config)),
      main_thread_(std::this_thread::get_id()),
      main_queue_(std::make_shared<MainQueue>()),
      menu_export_(
          menu_model_, [queue = main_queue_](auto job) { queue->post(std::move(job)); },
          [this](auto job) { pool_.spawn(std::move(job)); }),
      alive_(std::make_shared<App*>(this)) {
  loop_ = g_main_loop_new(nullptr, FALSE);
  // An ephemeral context: the page keeps nothing on disk, and tests running side by side do not
  // share caches or storage.
  context_.reset(webkit_web_context_new_ephemeral());
  // Requests for the asset scheme reach serve_asset through AppCallbacks::serve, with this App as
  // data; the context's security manager then registers the scheme as secure and CORS-enabled.
  webkit_web_context_register_uri_scheme(context_.get(), std::string(ASSET_SCHEME).c_str(),
                                         &AppCallbacks::serve, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security,
                                                        std::string(ASSET_SCHEME).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(ASSET_SCHEME).c_str());
  if (config_.default_icon) {
    if (auto pixbuf = pixbuf_from(*config_.default_icon)) gtk_window_set_default_icon(pixbuf.get());
  }
}

App::~App() {
  // alive_ is reset first, so main-thread jobs still queued find the App gone; each window's
  // destroy handler is disconnected before gtk_widget_destroy, so AppCallbacks::destroyed cannot
  // erase from windows_ while this loop walks it.
  alive_.reset();
  menu_model_.set_handler(nullptr);
  for (auto& window : windows_) {
    release_window(*window);
    g_signal_handler_disconnect(window->window, window->destroy_handler);
    gtk_widget_destroy(window->window);
  }
  windows_.clear();
  if (compositing_handler_) g_signal_handler_disconnect(compositing_screen_, compositing_handler_);
  menu_export_.withdraw();
  release_tray();
  tray_view_.reset();
  if (tray_stand_in_) gtk_widget_destroy(GTK_WIDGET(tray_stand_in_.get()));
  tray_stand_in_.reset();
  remove_private_files();
  context_.reset();
  if (loop_) g_main_loop_unref(loop_);
}

void App::remove_private_files() {
  if (tray_icon_dir_.empty()) return;
  std::error_code ignored;
  // Errors are ignored; clearing the path makes a later call, such as the one in the destructor,
  // do nothing.
  std::filesystem::remove_all(tray_icon_dir_, ignored);
  tray_icon_dir_.clear();
}

void App::start() {
  // Only the first call does anything, so run() after an explicit start() does not create the
  // windows twice.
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

void App::post_to_main(std::function<void()> job) { main_queue_->post(std::move(job)); }

bool App::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void App::spawn_blocking(std::function<void()> job) { pool_.spawn(std::move(job)); }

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
  // Stays nullopt until exit() is called; exit() stores the status before it sets the flag, so any
  // thread that sees the flag reads the status it was given.
  if (!exit_requested_) return std::nullopt;
  return exit_status_.load();
}

const Icon* App::default_icon() const {
  return config_.default_icon ? &*config_.default_icon : nullptr;
}

}  // namespace brumeau::webshell
