// The lines that do work one piece at a time, in order, off the thread that hears it: a full line
// gives up its oldest waiting piece, and a link that goes takes its waiting pieces with it and
// waits for the one being done.
#include "assistant/work_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brumeau {
namespace {

using namespace std::chrono_literals;

struct Log {
  std::mutex mutex;
  std::vector<std::string> done;
  void add(std::string what) {
    std::lock_guard lock(mutex);
    done.push_back(std::move(what));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return done;
  }
};

bool eventually(const std::function<bool()>& holds) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(WorkLine, FullLineGivesUpItsOldestWaitingPieceNeverTheNewest) {
  WorkLine& line = *new WorkLine("test line", 3);
  Log log;
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  const int owner = 0;
  ASSERT_TRUE(line.push(
      &owner,
      [&] {
        log.add("held");
        go.wait();
      },
      "piece"));
  ASSERT_TRUE(eventually([&] { return log.seen().size() == 1; }));
  for (const char* name : {"a", "b", "c", "d", "e"})
    ASSERT_TRUE(line.push(
        &owner, [&log, name] { log.add(name); }, "piece"));
  EXPECT_EQ(line.waiting(), 3u);
  release.set_value();
  ASSERT_TRUE(eventually([&] { return log.seen().size() == 4; }));
  EXPECT_EQ(log.seen(), (std::vector<std::string>{"held", "c", "d", "e"}));
}

TEST(WorkLine, LeavingDropsTheOwnersWaitingPiecesAndWaitsForItsRunningOne) {
  WorkLine& line = *new WorkLine("test line", 8);
  Log log;
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  const int leaving = 0;
  const int staying = 0;
  ASSERT_TRUE(line.push(
      &leaving,
      [&] {
        go.wait();
        log.add("running");
      },
      "piece"));
  ASSERT_TRUE(line.push(
      &leaving, [&] { log.add("dropped"); }, "piece"));
  ASSERT_TRUE(line.push(
      &staying, [&] { log.add("kept"); }, "piece"));
  ASSERT_TRUE(eventually([&] { return line.waiting() == 2; }));

  auto left = std::async(std::launch::async, [&] { line.leave(&leaving); });
  EXPECT_EQ(left.wait_for(50ms), std::future_status::timeout) << "it left during its own piece";
  release.set_value();
  ASSERT_EQ(left.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(log.seen().front(), "running");
  ASSERT_TRUE(eventually([&] { return log.seen().size() == 2; }));
  EXPECT_EQ(log.seen(), (std::vector<std::string>{"running", "kept"}));
  line.leave(&staying);  // nothing of its own runs: at once
}

}  // namespace
}  // namespace brumeau
