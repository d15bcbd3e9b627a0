#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>

namespace qvn::threading {

// A unit of work that an API thread hands to a worker thread.
class Task {
 public:
  virtual ~Task() = default;
  virtual void run() = 0;
  // Whether the queue has started running this task.
  bool executed() const noexcept { return executed_; }

 private:
  friend class TaskQueue;
  std::atomic<bool> executed_{false};
};

// Work queued by API threads, run by the worker thread that owns the queue
// between its work steps, and collected by the API thread in submission order.
// A task's exception travels to collectFinished; it never interrupts runTasks.
class TaskQueue {
 public:
  // pending, when given, is raised with every task added and lowered when the
  // worker takes the waiting tasks, both under the queue's lock: a task never
  // leaves it raised once it runs, and a task that waits always has it raised.
  explicit TaskQueue(std::atomic<bool>* pending = nullptr) : pending_(pending) {}

  // Refuses a null task with Exception.
  void addTask(std::unique_ptr<Task> task);
  // Runs every queued task on the calling thread; holds the queue meanwhile.
  void runTasks();
  bool empty();
  // Waits at most ms (not at all for ms <= 0) until no task waits to be run;
  // returns whether none does.
  bool waitUntilEmpty(std::int64_t ms);
  // Drops the tasks that wait to be run, with their results, for a worker
  // that will never run them; returns how many there were.
  std::size_t discardWaiting();
  // Consumes finished results from the oldest on and stops at the first that
  // is not finished; rethrows the exception of the first failed task it meets.
  void collectFinished();

 private:
  std::deque<std::packaged_task<void()>> tasks_;
  std::mutex tasksMutex_;
  std::condition_variable emptied_;
  std::deque<std::future<void>> futures_;
  std::mutex futuresMutex_;
  std::atomic<bool>* pending_;
};

}  // namespace qvn::threading
