#include "webshell/main_queue.h"

namespace brumeau::webshell {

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

}  // namespace brumeau::webshell
