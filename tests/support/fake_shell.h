/*
 * Declares the test Shell together with a record of a menu item and of an emitted event.
 * FakeShell's public fields are state that tests set before a run and read after it, while events,
 * jobs and the exit status sit behind the private mutex and reach tests only through the locked
 * accessors and waits. A private thread of the fake's own plays the main thread.
 */
#pragma once
// A Shell that records what the program asks of it, for tests without a display.
#include "webshell/shell.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace brumeau::test {

// The state a menu item would carry, kept as plain fields that the fake's menu methods change and
// tests read after a downcast.
struct FakeMenuItem : webshell::MenuItem {
  std::string item_id;
  std::string text;
  bool enabled = true;
  bool checkable = false;
  bool checked = false;
  bool submenu = false;
  // Changed only by submenu_append and submenu_remove, neither of which checks the submenu flag.
  std::vector<webshell::MenuItemPtr> children;
  const std::string& id() const override { return item_id; }
};

struct EmittedEvent {
  std::string name;
  std::string payload;  // compact JSON text, as sent
};

class FakeShell : public webshell::Shell {
 public:
  // Jobs posted to the main thread run on a thread of the fake's own, one at a time, in order.
  FakeShell();
  // Runs every job still queued, then joins the main thread.
  ~FakeShell() override;

  std::expected<void, std::string> emit(std::string_view event,
                                        const webshell::Json& payload) override;
  void post_to_main(std::function<void()> job) override;
  bool on_main_thread() const override;
  void spawn_blocking(std::function<void()> job) override;
  std::expected<bool, std::string> window_visible(std::string_view label) override;
  std::expected<void, std::string> show_window(std::string_view label) override;
  std::expected<void, std::string> hide_window(std::string_view label) override;
  void exit(int status) override;
  std::expected<webshell::MenuItemPtr, std::string> create_item(std::string_view id,
                                                                std::string_view text,
                                                                bool enabled) override;
  std::expected<webshell::MenuItemPtr, std::string> create_check_item(std::string_view id,
                                                                      std::string_view text,
                                                                      bool enabled,
                                                                      bool checked) override;
  std::expected<webshell::MenuItemPtr, std::string> create_submenu(std::string_view id,
                                                                   std::string_view text) override;
  std::expected<bool, std::string> is_checked(const webshell::MenuItemPtr& item) override;
  std::expected<void, std::string> set_checked(const webshell::MenuItemPtr& item,
                                               bool checked) override;
  std::expected<void, std::string> set_text(const webshell::MenuItemPtr& item,
                                            std::string_view text) override;
  std::expected<std::vector<webshell::MenuItemPtr>, std::string> submenu_items(
      const webshell::MenuItemPtr& submenu) override;
  std::expected<void, std::string> submenu_remove(const webshell::MenuItemPtr& submenu,
                                                  const webshell::MenuItemPtr& item) override;
  std::expected<void, std::string> submenu_append(const webshell::MenuItemPtr& submenu,
                                                  const webshell::MenuItemPtr& item) override;
  std::expected<void, std::string> create_tray(const webshell::Icon& icon, std::string_view tooltip,
                                               std::vector<webshell::MenuItemPtr> items,
                                               webshell::MenuEventHandler on_event) override;
  // Points into the fake itself, so it stays valid only while the fake lives.
  const webshell::Icon* default_icon() const override { return &icon_; }

  // What happened, for assertions.
  std::vector<EmittedEvent> events();
  // Waits until at least `count` events were emitted (or the time runs out); returns them.
  std::vector<EmittedEvent> wait_for_events(size_t count, std::chrono::milliseconds limit);
  // Waits until every job posted so far has run.
  void drain_main();
  // Empty until exit is called; each later call replaces the status.
  std::optional<int> exit_status();

  // Knobs.
  bool fail_emit = false;
  // At first only the overlay window exists, shown; tests add or remove labels here.
  std::map<std::string, bool, std::less<>> windows{{"overlay", true}};
  std::string tray_tooltip;
  std::vector<webshell::MenuItemPtr> tray_items;
  webshell::MenuEventHandler tray_handler;

 private:
  void main_loop();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  // jobs_done_ never passes jobs_posted_; drain_main compares the two to tell when a batch of jobs
  // has run.
  size_t jobs_done_ = 0;
  size_t jobs_posted_ = 0;
  // Set only by the destructor; the main loop ends once it is set and the queue is empty.
  bool stopping_ = false;
  std::vector<EmittedEvent> events_;
  std::optional<int> exit_status_;
  webshell::Icon icon_{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
  // Must stay last: it is started in the constructor's initializer list and uses the members
  // above.
  std::thread main_;
};

}  // namespace brumeau::test
