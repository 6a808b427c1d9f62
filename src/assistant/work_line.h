#pragma once
// Work that must be done one piece at a time and in the order it came, off the thread that hears
// it: the questions typed and spoken, and the transcriptions of recordings. Each line has one
// thread of its own, started at its first piece and kept for the rest of the process.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace brumeau {

class WorkLine {
 public:
  // `capacity`: how many pieces may wait behind the one being done.
  WorkLine(std::string name, std::size_t capacity);
  // Its thread lives on with the process, so a line is made with new and kept for good.
  ~WorkLine() = delete;
  WorkLine(const WorkLine&) = delete;
  WorkLine& operator=(const WorkLine&) = delete;

  // Puts `job` at the end of the line. `owner` names what the job relies on (the link it came
  // by), for leave(). A full line gives up its oldest waiting piece, never the newest, with a
  // line on standard error naming `what`. False when the line's thread cannot start: the caller
  // then does the job itself.
  bool push(const void* owner, std::function<void()> job, std::string_view what);

  // The pieces of `owner` that wait are dropped, and this returns once none of its pieces is
  // being done: what they rely on may then go.
  void leave(const void* owner);

  // How many pieces wait (for tests).
  std::size_t waiting();

 private:
  struct Piece {
    const void* owner;
    std::function<void()> job;
  };
  void run();

  const std::string name_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Piece> waiting_;
  const void* running_ = nullptr;  // the owner of the piece being done
  bool started_ = false;
};

// The questions heard, typed and spoken alike, answered one at a time in the order heard.
// Never destroyed: its thread may be waiting while the process ends.
WorkLine& question_line();
// How many questions may wait behind the one being answered.
inline constexpr std::size_t WAITING_QUESTIONS = 16;

}  // namespace brumeau
