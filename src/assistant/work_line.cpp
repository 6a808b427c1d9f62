/*
 * Runs queued jobs one at a time, in order, on one detached thread that the first push starts.
 * Push, leave and that thread share the waiting deque, the owner of the running job and one
 * condition variable, all under one mutex. This lets leave drop an owner's waiting pieces and then
 * block until the thread clears running_ after that owner's current job.
 */
#include "assistant/work_line.h"

#include "util/diag.h"
#include "util/threads.h"

namespace brumeau {

WorkLine::WorkLine(std::string name, std::size_t capacity)
    : name_(std::move(name)), capacity_(capacity) {}

bool WorkLine::push(const void* owner, std::function<void()> job, std::string_view what) {
  std::unique_lock lock(mutex_);
  if (!started_) {
    // A failed start leaves started_ false, so the next push tries again, and this push gives the
    // job back to its caller.
    started_ = start_detached(name_, [this] { run(); });
    if (!started_) return false;
  }
  if (waiting_.size() >= capacity_) {
    // The newest is what the user asked last; the oldest has been overtaken by all the others.
    waiting_.pop_front();
    diag(std::string(what) + " dropped: the oldest of " + std::to_string(capacity_) +
         " waiting gave way to a newer one");
  }
  waiting_.push_back(Piece{owner, std::move(job)});
  changed_.notify_all();
  return true;
}

void WorkLine::leave(const void* owner) {
  std::unique_lock lock(mutex_);
  std::erase_if(waiting_, [owner](const Piece& piece) { return piece.owner == owner; });
  // The runner resets running_ and notifies under this same mutex, so returning means no job of
  // this owner is running, and none still waits.
  changed_.wait(lock, [&] { return running_ != owner; });
}

std::size_t WorkLine::waiting() {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void WorkLine::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !waiting_.empty(); });
    Piece piece = std::move(waiting_.front());
    waiting_.pop_front();
    running_ = piece.owner;
    lock.unlock();
    piece.job();
    piece.job = nullptr;  // what it holds goes before its owner may
    lock.lock();
    running_ = nullptr;
    changed_.notify_all();
  }
}

WorkLine& question_line() {
  static WorkLine* line = new WorkLine("questions", WAITING_QUESTIONS);
  return *line;
}

}  // namespace brumeau
