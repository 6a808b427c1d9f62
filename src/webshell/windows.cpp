// The windows of the configuration: their web views, transparency, the input shape of
// click-through windows, and the reload of a page whose web process died.

#include "util/diag.h"
#include "webshell/app_private.h"

namespace brumeau::webshell {

namespace {

std::string window_url(const WindowConfig& config) {
  if (config.url.find("://") != std::string::npos) return config.url;
  std::string path = config.url;
  if (!starts_with(path, "/")) path = "/" + path;
  return std::string(ASSET_ORIGIN) + path;
}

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

// Without a compositing manager the X server ignores the alpha of a see-through window: the
// overlay turns into a black box that hides the desktop, and screenshots hold that box instead of
// what the user asked about. Nothing in the window can mend that, so the user is told how.
void report_compositing(bool composited) {
  diag(composited ? "a compositing manager runs on the screen now, so the overlay is "
                    "see-through again"
                  : "the screen has no compositing manager, so the overlay is drawn "
                    "opaque over what lies beneath it; start one, such as xcompmgr or picom");
}
gboolean on_event_click_through(GtkWidget* widget, GdkEvent*, gpointer) {
  clear_input_shape(widget);
  return FALSE;
}

std::string termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded the memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "was terminated by the API";
  }
  return "ended (reason " + std::to_string(static_cast<int>(reason)) + ")";
}

// Keeps the time of a reload; no more than the limit are ever looked at.
void count_reload(std::deque<std::chrono::steady_clock::time_point>& reloads, unsigned limit) {
  reloads.push_back(std::chrono::steady_clock::now());
  while (reloads.size() > limit) reloads.pop_front();
}

std::string span_text(std::chrono::milliseconds span) {
  if (span.count() % 1000 == 0) return std::to_string(span.count() / 1000) + " s";
  return std::to_string(span.count()) + " ms";
}

}  // namespace

void App::create_window(const WindowConfig& config) {
  auto window = std::make_unique<Window>();
  window->app = this;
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
    watch_compositing(screen);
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

  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_webgl(settings.get(), TRUE);
  // Always composited: the page is one WebGL canvas, and the software GL of a virtual display
  // serves it as well as a GPU does.
  webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                              "user-content-manager", window->content.get(),
                                              "settings", settings.get(), nullptr));
  if (config.transparent) {
    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(window->view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
  open_event_lane(config.label, window->view);
  window->terminated_handler =
      g_signal_connect(window->view, "web-process-terminated",
                       G_CALLBACK(&AppCallbacks::web_process_terminated), window.get());
  window->load_handler = g_signal_connect(window->view, "load-changed",
                                          G_CALLBACK(&AppCallbacks::load_changed), window.get());
  window->destroy_handler =
      g_signal_connect(window->window, "destroy", G_CALLBACK(&AppCallbacks::destroyed), this);

  std::string url = window_url(config);
  webkit_web_view_load_uri(window->view, url.c_str());
  if (config.visible) gtk_widget_show_all(window->window);
  windows_.push_back(std::move(window));
}

void App::page_lost(Window& window, WebKitWebProcessTerminationReason reason) {
  // First, so that nothing the handler below sends waits for the dead page.
  event_page_gone(window.view);
  const PageReloadPolicy& policy = config_.page_reload;
  const auto now = std::chrono::steady_clock::now();
  while (!window.reloads.empty() && now - window.reloads.front() >= policy.span)
    window.reloads.pop_front();
  const std::string died = "the web process of the page of window " + window.config.label + " " +
                           termination_text(reason);
  if (window.reload_given_up) {
    diag(died);
  } else if (window.reload_source != 0) {
    diag(died + "; its reload is on its way already");
  } else if (window.reloads.size() >= policy.limit) {
    window.reload_given_up = true;
    const size_t reloads = window.reloads.size();
    diag(died + "; given up after " + std::to_string(reloads) +
         (reloads == 1 ? " reload" : " reloads") + " within " + span_text(policy.span) +
         ", the page is not loaded again");
  } else {
    diag(died + "; loading the page again in " + span_text(policy.delay));
    window.reload_source =
        g_timeout_add(static_cast<guint>(policy.delay.count()), &AppCallbacks::reload_due, &window);
  }
  if (page_lost_handler_) page_lost_handler_(window.config.label);
}

void App::reload_page(Window& window) {
  count_reload(window.reloads, config_.page_reload.limit);
  event_page_back(window.view);
  const std::string url = window_url(window.config);
  webkit_web_view_load_uri(window.view, url.c_str());
}

void App::page_loading(Window& window) {
  // Loaded again before the wait was over: that load stands for the shell's own, and counts as
  // one.
  if (window.reload_source != 0) {
    g_source_remove(window.reload_source);
    window.reload_source = 0;
    count_reload(window.reloads, config_.page_reload.limit);
  }
  event_page_back(window.view);
}

void App::release_window(Window& window) {
  for (gulong* handler : {&window.terminated_handler, &window.load_handler}) {
    if (*handler == 0) continue;
    g_signal_handler_disconnect(window.view, *handler);
    *handler = 0;
  }
}

void App::watch_compositing(GdkScreen* screen) {
  if (compositing_screen_ != nullptr) return;
  compositing_screen_ = screen;
  composited_ = gdk_screen_is_composited(screen) != FALSE;
  if (!composited_) report_compositing(false);
  compositing_handler_ = g_signal_connect(screen, "composited-changed",
                                          G_CALLBACK(&AppCallbacks::composited_changed), this);
}

void App::compositing_changed() {
  // A compositing manager that hands over to another may be reported without any change.
  const bool composited = gdk_screen_is_composited(compositing_screen_) != FALSE;
  if (composited == composited_) return;
  composited_ = composited;
  report_compositing(composited);
}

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

}  // namespace brumeau::webshell
