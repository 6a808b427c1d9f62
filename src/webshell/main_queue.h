#pragma once
// The main-thread queue: jobs from any thread run on the default main context, in the order posted.
// GLib alone, so that what defers through it (the tray menu's server) runs without a display.
#include <glib.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace brumeau::webshell {

// Shared so that replies still in flight when the App goes away have somewhere safe to land.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  void post(std::function<void()> job);

 private:
  static gboolean drain(gpointer self);
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool scheduled_ = false;
};

}  // namespace brumeau::webshell
