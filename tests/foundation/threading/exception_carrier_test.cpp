/*
 * Checks how failures get from the code that hits them to the code that wants them.
 * ExceptionCarrier keeps a bounded first-in, first-out store of exceptions that can be closed and
 * reopened; TaskQueue runs its tasks in runTasks and holds back what they throw until
 * collectFinished. The task classes here log their run or call a given function, so the tests can
 * see the order, the failures and the pending flag from inside a task.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/exception.hpp"
#include "foundation/threading/exception_carrier.hpp"
#include "foundation/threading/task_queue.hpp"

namespace qvn::threading {
namespace {

std::exception_ptr numbered(int n) { return std::make_exception_ptr(std::runtime_error(std::to_string(n))); }

// e must not be null, as std::rethrow_exception requires; takePending returns null once the
// carrier is empty.
std::string textOf(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& caught) {
    return caught.what();
  }
}

TEST(ExceptionCarrierTest, KeepsTheFirstMaxCountInOrderAndDropsTheNext) {
  ExceptionCarrier carrier(1024);
  // The bound is inclusive: 1025 exceptions go in, so the last one, numbered 1024, exceeds the
  // limit and is dropped.
  for (int i = 0; i <= 1024; ++i) {
    carrier.handleException(numbered(i));
  }
  try {
    carrier.rethrowPending();
    ADD_FAILURE() << "nothing rethrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "0");
  }
  // Starts at 1 because rethrowPending has already removed 0.
  for (int i = 1; i < 1024; ++i) {
    ASSERT_EQ(textOf(carrier.takePending()), std::to_string(i));
  }
  EXPECT_EQ(carrier.takePending(), nullptr);
  EXPECT_NO_THROW(carrier.rethrowPending());
}

TEST(ExceptionCarrierTest, ClosedCarrierStoresNothingButHandsOutWhatItHolds) {
  ExceptionCarrier carrier(4);
  carrier.handleException(numbered(1));
  carrier.close();
  carrier.handleException(numbered(2));
  carrier.handleException(nullptr);
  EXPECT_EQ(textOf(carrier.takePending()), "1");
  EXPECT_EQ(carrier.takePending(), nullptr);

  // Number 3 meets a closed carrier and is not stored; 4 is stored after the reopen, but the
  // second reopen discards it.
  carrier.handleException(numbered(3));
  carrier.reopen();
  carrier.handleException(numbered(4));
  carrier.reopen();
  EXPECT_EQ(carrier.takePending(), nullptr) << "reopen discards what was stored";
  carrier.handleException(numbered(5));
  EXPECT_EQ(textOf(carrier.takePending()), "5");
}

TEST(ExceptionCarrierTest, WorkerThreadsReportConcurrently) {
  ExceptionCarrier carrier(1000);
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&carrier] {
      for (int i = 0; i < 500; ++i) {
        carrier.handleException(numbered(i));
      }
    });
  }
  for (auto& worker : workers) {
    worker.join();
  }
  int stored = 0;
  while (carrier.takePending() != nullptr) {
    ++stored;
  }
  // The threads report 4 * 500 = 2000 exceptions, so the store must fill to exactly its limit,
  // however their calls interleave.
  EXPECT_EQ(stored, 1000);
}

class RecordingTask : public Task {
 public:
  RecordingTask(std::vector<int>& log, int id, bool fails) : log_(log), id_(id), fails_(fails) {}
  void run() override {
    // Logged before the throw, so that a failing task shows up in the order too.
    log_.push_back(id_);
    if (fails_) {
      throw std::runtime_error("task " + std::to_string(id_));
    }
  }

 private:
  std::vector<int>& log_;
  int id_;
  bool fails_;
};

TEST(TaskQueueTest, ResultsComeBackInSubmissionOrder) {
  TaskQueue queue;
  std::vector<int> ran;
  auto second = std::make_unique<RecordingTask>(ran, 2, true);
  // Ownership moves to the queue below; the raw pointer may be used only while the task still
  // exists there.
  const Task* secondTask = second.get();
  queue.addTask(std::make_unique<RecordingTask>(ran, 1, false));
  queue.addTask(std::move(second));
  queue.addTask(std::make_unique<RecordingTask>(ran, 3, false));
  EXPECT_FALSE(queue.empty());
  EXPECT_FALSE(secondTask->executed());

  EXPECT_NO_THROW(queue.collectFinished()) << "nothing has run yet";
  queue.runTasks();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(queue.empty());

  try {
    queue.collectFinished();
    ADD_FAILURE() << "the second task's failure was not rethrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task 2");
  }
  // The failure was handed out once and task 3 has none of its own, so nothing remains to rethrow.
  EXPECT_NO_THROW(queue.collectFinished());
  EXPECT_NO_THROW(queue.collectFinished());
}

TEST(TaskQueueTest, ANullTaskIsRefusedWhenAdded) {
  TaskQueue queue;
  try {
    queue.addTask(nullptr);
    ADD_FAILURE() << "a null task was queued";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "A null task cannot be queued.");
  }
  EXPECT_TRUE(queue.empty());
  queue.runTasks();
  EXPECT_NO_THROW(queue.collectFinished());
}

TEST(TaskQueueTest, WaitUntilEmptyChecksOnceForNonPositiveTimes) {
  TaskQueue queue;
  EXPECT_TRUE(queue.waitUntilEmpty(0));
  std::vector<int> ran;
  queue.addTask(std::make_unique<RecordingTask>(ran, 1, false));
  EXPECT_FALSE(queue.waitUntilEmpty(0));
  EXPECT_FALSE(queue.waitUntilEmpty(-5));
}

TEST(TaskQueueTest, WaitUntilEmptyWakesWhenAWorkerRanTheTasks) {
  TaskQueue queue;
  std::vector<int> ran;
  queue.addTask(std::make_unique<RecordingTask>(ran, 1, false));
  std::thread worker([&queue] { queue.runTasks(); });
  // 60000 is only an upper limit; the wait also succeeds if the worker has already emptied the
  // queue.
  EXPECT_TRUE(queue.waitUntilEmpty(60000));
  worker.join();
  EXPECT_EQ(ran, std::vector<int>{1});
}

class CallTask final : public Task {
 public:
  explicit CallTask(std::function<void()> call) : call_(std::move(call)) {}
  void run() override { call_(); }

 private:
  std::function<void()> call_;
};

// A module's interrupt flag: a set the worker has taken never leaves it raised
// for the work that set starts (that work was then cut short as if another
// set had come); a set that waits always keeps it raised.
TEST(TaskQueueTest, ThePendingFlagIsRaisedExactlyWhileATaskWaits) {
  std::atomic<bool> pending{false};
  TaskQueue queue(&pending);
  std::vector<bool> seen;
  std::thread adder;
  queue.addTask(std::make_unique<CallTask>([&] {
    seen.push_back(pending);
    // Added while the worker holds the queue: it waits for the next run.
    adder = std::thread([&] {
      queue.addTask(std::make_unique<CallTask>([&] { seen.push_back(pending); }));
    });
  }));
  EXPECT_TRUE(pending);
  queue.runTasks();
  // After this join the second task is surely queued, so the raised flag can be checked without a
  // race.
  adder.join();
  EXPECT_TRUE(pending);
  queue.runTasks();
  EXPECT_FALSE(pending);
  // Both tasks saw the flag lowered: it drops before a taken task runs, not after.
  EXPECT_EQ(seen, (std::vector<bool>{false, false}));
}

}  // namespace
}  // namespace qvn::threading
