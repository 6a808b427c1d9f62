/*
 * Stands in for the Shell in tests: jobs posted to the main thread queue in jobs_ and run one at a
 * time, in post order, on the main_ thread. Emitted events, the exit status and the job counters
 * share mutex_ and the changed_ condition variable, on which wait_for_events and drain_main block.
 * Windows, menu items and the tray are plain fields with no lock, and each menu call casts its
 * item back to FakeMenuItem.
 */
#include "support/fake_shell.h"

#include <algorithm>

#include "util/json.h"

namespace brumeau::test {

// main_ is declared last, so the mutex, the condition variable and the queue exist before this
// thread first takes the lock.
FakeShell::FakeShell() : main_([this] { main_loop(); }) {}

FakeShell::~FakeShell() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that main_loop cannot miss it between its check and its wait.
    stopping_ = true;
  }
  changed_.notify_all();
  main_.join();
}

void FakeShell::main_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    // Returning only on an empty queue lets every job queued before destruction still run.
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // The lock is released while the job runs, so a job may post, emit or call exit without
    // deadlocking.
    lock.unlock();
    job();
    lock.lock();
    // Counted only after the job returns, so drain_main sees its effects complete.
    ++jobs_done_;
    changed_.notify_all();
  }
}

std::expected<void, std::string> FakeShell::emit(std::string_view event,
                                                 const webshell::Json& payload) {
  std::lock_guard lock(mutex_);
  if (fail_emit) return std::unexpected(std::string("no web view"));
  events_.push_back({std::string(event), compact_json(payload)});
  changed_.notify_all();
  return {};
}

void FakeShell::post_to_main(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  ++jobs_posted_;
  changed_.notify_all();
}

bool FakeShell::on_main_thread() const { return std::this_thread::get_id() == main_.get_id(); }

// The thread is detached and untracked, so neither drain_main nor the destructor waits for it.
void FakeShell::spawn_blocking(std::function<void()> job) { std::thread(std::move(job)).detach(); }

std::expected<bool, std::string> FakeShell::window_visible(std::string_view label) {
  // The transparent comparator finds a string_view label without building a string; a label not in
  // windows gives an error.
  auto it = windows.find(label);
  if (it == windows.end()) return std::unexpected(std::string("no window"));
  return it->second;
}

std::expected<void, std::string> FakeShell::show_window(std::string_view label) {
  auto it = windows.find(label);
  if (it == windows.end()) return std::unexpected(std::string("no window"));
  it->second = true;
  return {};
}

std::expected<void, std::string> FakeShell::hide_window(std::string_view label) {
  auto it = windows.find(label);
  if (it == windows.end()) return std::unexpected(std::string("no window"));
  it->second = false;
  return {};
}

void FakeShell::exit(int status) {
  std::lock_guard lock(mutex_);
  exit_status_ = status;
  changed_.notify_all();
}

std::expected<webshell::MenuItemPtr, std::string> FakeShell::create_item(std::string_view id,
                                                                         std::string_view text,
                                                                         bool enabled) {
  auto item = std::make_shared<FakeMenuItem>();
  item->item_id = id;
  item->text = text;
  item->enabled = enabled;
  return item;
}

std::expected<webshell::MenuItemPtr, std::string> FakeShell::create_check_item(
    std::string_view id, std::string_view text, bool enabled, bool checked) {
  auto item = std::make_shared<FakeMenuItem>();
  item->item_id = id;
  item->text = text;
  item->enabled = enabled;
  item->checkable = true;
  item->checked = checked;
  return item;
}

std::expected<webshell::MenuItemPtr, std::string> FakeShell::create_submenu(std::string_view id,
                                                                            std::string_view text) {
  auto item = std::make_shared<FakeMenuItem>();
  item->item_id = id;
  item->text = text;
  item->submenu = true;
  return item;
}

// Every item passed to the menu methods must have been made by this fake's create_ methods, since
// the cast is unchecked.
static FakeMenuItem& as_fake(const webshell::MenuItemPtr& item) {
  return static_cast<FakeMenuItem&>(*item);
}

std::expected<bool, std::string> FakeShell::is_checked(const webshell::MenuItemPtr& item) {
  return as_fake(item).checked;
}

std::expected<void, std::string> FakeShell::set_checked(const webshell::MenuItemPtr& item,
                                                        bool checked) {
  as_fake(item).checked = checked;
  return {};
}

std::expected<void, std::string> FakeShell::set_text(const webshell::MenuItemPtr& item,
                                                     std::string_view text) {
  as_fake(item).text = text;
  return {};
}

std::expected<std::vector<webshell::MenuItemPtr>, std::string> FakeShell::submenu_items(
    const webshell::MenuItemPtr& submenu) {
  return as_fake(submenu).children;
}

std::expected<void, std::string> FakeShell::submenu_remove(const webshell::MenuItemPtr& submenu,
                                                           const webshell::MenuItemPtr& item) {
  auto& children = as_fake(submenu).children;
  // Removes only the first child equal to item; an item not among the children gives an error and
  // changes nothing.
  auto it = std::find(children.begin(), children.end(), item);
  if (it == children.end()) return std::unexpected(std::string("not in the submenu"));
  children.erase(it);
  return {};
}

std::expected<void, std::string> FakeShell::submenu_append(const webshell::MenuItemPtr& submenu,
                                                           const webshell::MenuItemPtr& item) {
  as_fake(submenu).children.push_back(item);
  return {};
}

std::expected<void, std::string> FakeShell::create_tray(const webshell::Icon&,
                                                        std::string_view tooltip,
                                                        std::vector<webshell::MenuItemPtr> items,
                                                        webshell::MenuEventHandler on_event) {
  // The icon is ignored; tests read the tooltip, the items and the handler from the public fields.
  tray_tooltip = tooltip;
  tray_items = std::move(items);
  tray_handler = std::move(on_event);
  return {};
}

std::vector<EmittedEvent> FakeShell::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<EmittedEvent> FakeShell::wait_for_events(size_t count,
                                                     std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Returns after the time limit even with fewer than count events, so callers must check the
  // size.
  changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
  return events_;
}

void FakeShell::drain_main() {
  std::unique_lock lock(mutex_);
  // Only jobs posted before this call are waited for: with 3 posted and 1 done, target is 3 and
  // the wait ends at jobs_done_ 3 whatever is posted later. Called from inside a job, it never
  // returns, since that job counts only once it ends.
  size_t target = jobs_posted_;
  changed_.wait(lock, [&] { return jobs_done_ >= target; });
}

std::optional<int> FakeShell::exit_status() {
  std::lock_guard lock(mutex_);
  return exit_status_;
}

}  // namespace brumeau::test
