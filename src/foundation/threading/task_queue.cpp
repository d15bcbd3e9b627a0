/*
 * Pairs each queued task with a future: addTask stores both, runTasks executes the tasks on the
 * worker, and collectFinished takes results from the front. tasksMutex_ guards the tasks and the
 * pending flag, futuresMutex_ the results. addTask and discardWaiting change both deques and hold
 * both locks, which keeps the two in the same order.
 */
#include "foundation/threading/task_queue.hpp"

#include "foundation/exception.hpp"
#include "foundation/threading/detail/deadline.hpp"

namespace qvn::threading {

void TaskQueue::addTask(std::unique_ptr<Task> task) {
  if (!task) {
    BOOST_THROW_EXCEPTION(Exception("A null task cannot be queued."));
  }
  std::unique_lock futuresLock(futuresMutex_, std::defer_lock);
  std::unique_lock tasksLock(tasksMutex_, std::defer_lock);
  // Takes both mutexes without risk of deadlock, whatever order another thread locks them in.
  std::lock(futuresLock, tasksLock);
  std::shared_ptr<Task> shared = std::move(task);
  std::packaged_task<void()> packaged([shared] {
    // Set before run(), so a task that throws still counts as executed.
    shared->executed_ = true;
    shared->run();
  });
  futures_.push_back(packaged.get_future());
  tasks_.push_back(std::move(packaged));
  if (pending_ != nullptr) {
    *pending_ = true;
  }
}

void TaskQueue::runTasks() {
  std::lock_guard lock(tasksMutex_);
  if (pending_ != nullptr) {
    *pending_ = false;
  }
  for (auto& task : tasks_) {
    // The packaged task stores an exception in its future, so the loop goes on. The mutex is held
    // here, so a task must not call this queue's locking methods.
    task();
  }
  std::deque<std::packaged_task<void()>>().swap(tasks_);
  emptied_.notify_one();
}

bool TaskQueue::empty() {
  std::lock_guard lock(tasksMutex_);
  return tasks_.empty();
}

bool TaskQueue::waitUntilEmpty(std::int64_t ms) {
  std::unique_lock lock(tasksMutex_);
  const auto deadline = detail::deadlineAfter(ms);
  while (!tasks_.empty() && std::chrono::steady_clock::now() < deadline) {
    emptied_.wait_until(lock, deadline);
  }
  return tasks_.empty();
}

std::size_t TaskQueue::discardWaiting() {
  std::unique_lock futuresLock(futuresMutex_, std::defer_lock);
  std::unique_lock tasksLock(tasksMutex_, std::defer_lock);
  std::lock(futuresLock, tasksLock);
  // The waiting tasks are the newest, so their results are the last ones.
  const std::size_t count = tasks_.size();
  tasks_.clear();
  // With five results and two waiting tasks, the last two results go and three stay.
  futures_.erase(futures_.end() - static_cast<std::ptrdiff_t>(count), futures_.end());
  emptied_.notify_all();
  return count;
}

void TaskQueue::collectFinished() {
  std::lock_guard lock(futuresMutex_);
  while (!futures_.empty() &&
         futures_.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    std::future<void> finished = std::move(futures_.front());
    // Removed before get() can throw, so the next call continues with the following result.
    futures_.pop_front();
    finished.get();
  }
}

}  // namespace qvn::threading
