#pragma once
// The application shell as the rest of the program sees it. This header pulls in no GTK or WebKit:
// logic modules and their tests talk to the page, the windows and the tray only through `Shell`.
// The GTK and WebKitGTK implementation lives beside it (app.h); tests use a recording stand-in.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace brumeau::webshell {

using Json = nlohmann::json;

// An RGBA image, 8 bits a channel, rows top to bottom.
struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// One menu entry owned by the shell. Handles are only used on the main thread.
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual const std::string& id() const = 0;
};
using MenuItemPtr = std::shared_ptr<MenuItem>;

using MenuEventHandler = std::function<void(const std::string& item_id)>;

// Told the label of the window whose page lost its web process.
using PageLostHandler = std::function<void(const std::string& window_label)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends an event to every web view. Any thread; the events one thread sends arrive in the order
  // sent. A page that is not listening at that moment does not get it.
  virtual std::expected<void, std::string> emit(std::string_view event, const Json& payload) = 0;
  // Sends an event of which only the newest counts, such as a text that keeps growing: as emit,
  // except that such an event not yet handed to a page gives way to the newer one, which goes
  // after every event sent before it, and that the events after one handed to a page wait until
  // the page has taken it. The payload is made by `make_payload` only when the event is handed to
  // a page (on the main thread, once for all pages), so one that gives way costs nothing but the
  // function; what it reads must stay valid until then. By default it goes as any other event.
  virtual std::expected<void, std::string> emit_newest(std::string_view event,
                                                       std::function<Json()> make_payload) {
    return emit(event, make_payload());
  }

  // Runs `job` on the main thread, later. Any thread.
  virtual void post_to_main(std::function<void()> job) = 0;
  virtual bool on_main_thread() const = 0;

  // Runs a blocking `job` on the shell's pool of worker threads.
  virtual void spawn_blocking(std::function<void()> job) = 0;

  // Windows, found by label. Main thread only.
  virtual std::expected<bool, std::string> window_visible(std::string_view label) = 0;
  virtual std::expected<void, std::string> show_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> hide_window(std::string_view label) = 0;

  // Ends the event loop; the process then exits with `status`. Any thread.
  virtual void exit(int status) = 0;

  // Menus and the tray. Main thread only.
  virtual std::expected<MenuItemPtr, std::string> create_item(std::string_view id,
                                                              std::string_view text,
                                                              bool enabled) = 0;
  virtual std::expected<MenuItemPtr, std::string> create_check_item(std::string_view id,
                                                                    std::string_view text,
                                                                    bool enabled, bool checked) = 0;
  virtual std::expected<MenuItemPtr, std::string> create_submenu(std::string_view id,
                                                                 std::string_view text) = 0;
  virtual std::expected<bool, std::string> is_checked(const MenuItemPtr& item) = 0;
  virtual std::expected<void, std::string> set_checked(const MenuItemPtr& item, bool checked) = 0;
  virtual std::expected<void, std::string> set_text(const MenuItemPtr& item,
                                                    std::string_view text) = 0;
  virtual std::expected<std::vector<MenuItemPtr>, std::string> submenu_items(
      const MenuItemPtr& submenu) = 0;
  virtual std::expected<void, std::string> submenu_remove(const MenuItemPtr& submenu,
                                                          const MenuItemPtr& item) = 0;
  virtual std::expected<void, std::string> submenu_append(const MenuItemPtr& submenu,
                                                          const MenuItemPtr& item) = 0;
  // Builds the tray icon with a menu of `items`, in order; activations reach `on_event` on the main
  // thread with the item's id. The shell keeps the icon for the life of the process.
  virtual std::expected<void, std::string> create_tray(const Icon& icon, std::string_view tooltip,
                                                       std::vector<MenuItemPtr> items,
                                                       MenuEventHandler on_event) = 0;
  // The application's default window icon from the built-in configuration.
  virtual const Icon* default_icon() const = 0;

  // Registers the one handler called on the main thread each time the web process of a window's
  // page dies: what the page showed is gone, and what it was handed and had not yet answered
  // never will be. The shell loads the page again by itself, within a bound. A later call
  // replaces the handler. A shell that runs no web process never calls it.
  virtual void set_page_lost_handler(PageLostHandler handler) { (void)handler; }
};

// Runs `job` on the main thread and waits for its result; runs it at once when already there.
template <typename F>
auto run_on_main_sync(Shell& shell, F&& job) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (shell.on_main_thread()) return job();
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(job));
  auto result = task->get_future();
  shell.post_to_main([task] { (*task)(); });
  return result.get();
}

// One `invoke` from the page: a command name, its JSON arguments, and a reply that is given once,
// at once or later, from any thread. The shell hands each call to the program's command handler;
// when the handler declines it (returns false without replying), the shell rejects it with
// command_not_found_text.
class CommandCall {
 public:
  using Responder = std::function<void(bool ok, const Json& value)>;
  CommandCall(std::string name, Json args, Responder responder)
      : name_(std::move(name)), args_(std::move(args)), responder_(std::move(responder)) {}
  ~CommandCall() {
    // A call dropped without a reply must still settle the page's promise.
    if (responder_) responder_(false, Json("command " + name_ + " was dropped without a reply"));
  }
  CommandCall(const CommandCall&) = delete;
  CommandCall& operator=(const CommandCall&) = delete;

  const std::string& name() const { return name_; }
  const Json& args() const { return args_; }
  void resolve(const Json& reply) { settle(true, reply); }
  void reject(const Json& error) { settle(false, error); }

 private:
  void settle(bool ok, const Json& value) {
    if (!responder_) return;
    auto responder = std::move(responder_);
    responder_ = nullptr;
    responder(ok, value);
  }
  std::string name_;
  Json args_;
  Responder responder_;
};
using CommandCallPtr = std::shared_ptr<CommandCall>;

// The shell's own error texts for commands.
std::string command_not_found_text(std::string_view command);
std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view detail);
std::string missing_argument_text(std::string_view command, std::string_view key);

}  // namespace brumeau::webshell
