// The pool of threads for blocking jobs.
#include "webshell/app.h"

#include "util/threads.h"

namespace brumeau::webshell {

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
  std::function<void()> stranded;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->jobs.push_back(std::move(job));
    if (state_->jobs.size() <= state_->idle || state_->threads >= state_->max_threads) {
      state_->wake.notify_one();
      return;
    }
    ++state_->threads;
    if (start_detached("blocking-job", [state = state_] { pool_work(state); })) return;
    --state_->threads;
    // The busy threads take the job once they are done; with none, nothing ever would.
    if (state_->threads == 0) {
      stranded = std::move(state_->jobs.back());
      state_->jobs.pop_back();
    }
  }
  // Dropped outside the lock, as dropping a job may settle a command call.
}

}  // namespace brumeau::webshell
