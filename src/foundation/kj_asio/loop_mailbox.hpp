#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <kj/async.h>
#include <kj/function.h>

namespace kj {
class UnixEventPort;
}  // namespace kj

namespace qvn::kj_asio {

// Blocking hand-over of work to a loop thread. kj's own cross-thread wait
// hands its executor lock to the woken caller while the loop thread wants it
// back on its next turn; the loop then sleeps on that lock and the caller
// wakes it again, two extra thread switches per call. Here each waiting
// caller sleeps on a word of its own frame that only it reads.
class LoopMailbox {
 public:
  // Made on the loop thread, whose event port then reads the wake-ups.
  // Throws kj::Exception when no event descriptor can be had.
  explicit LoopMailbox(kj::UnixEventPort& port);
  // Loop thread, before its loop ends: work still queued or running fails
  // as kj's executor fails it, and later work is refused.
  ~LoopMailbox() noexcept;
  LoopMailbox(const LoopMailbox&) = delete;
  LoopMailbox& operator=(const LoopMailbox&) = delete;

  // What other threads hold to hand work over; it outlives the loop.
  class Inbox;
  std::shared_ptr<Inbox> inbox() const { return inbox_; }

 private:
  class Receiver;
  std::shared_ptr<Inbox> inbox_;
  std::unique_ptr<Receiver> receiver_;
};

class LoopMailbox::Inbox {
 public:
  struct Job;

  explicit Inbox(int eventFd);
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  bool isLoopThread() const { return std::this_thread::get_id() == loopThread_; }
  // Runs the function on the loop and waits until the promise it returns has
  // settled; its failure (or the loop's end) is thrown as kj::Exception.
  // Never from the loop thread itself. A caller with an interruption check
  // (threading::checkInterruption) that ends its wait has the promise
  // cancelled on the loop, waits for that, and gets the check's exception.
  void runAndWait(kj::Function<kj::Promise<void>()>& function);

 private:
  friend class LoopMailbox;
  friend class LoopMailbox::Receiver;

  // Loop thread: the jobs posted so far, oldest first, and the jobs whose
  // waiters gave up; re-arms the wake-up.
  std::pair<Job*, Job*> takeAll();
  // Loop thread: refuses later jobs and returns those still queued; the
  // waiters that gave up learn that no cancellation will come.
  Job* close();
  // Queues the job's cancellation and waits until the loop has taken it and
  // the job has settled.
  void cancel(Job& job);
  void wake();

  const int eventFd_;
  const std::thread::id loopThread_ = std::this_thread::get_id();
  std::mutex mutex_;
  Job* head_ = nullptr;
  Job* tail_ = nullptr;
  Job* cancelled_ = nullptr;
  bool signalled_ = false;
  bool closed_ = false;
};

struct LoopMailbox::Inbox::Job {
  explicit Job(kj::Function<kj::Promise<void>()>& f) : function(f) {}

  // Loop thread, once: the outcome, then the waiter is released.
  void finish(kj::Maybe<kj::Exception> outcome);

  // Loop thread, once the waiter gave up: the running promise ends at once.
  void cancel();

  kj::Function<kj::Promise<void>()>& function;
  kj::Maybe<kj::Exception> failure;
  Job* next = nullptr;
  // 0 pending, 1 finished, 2 pending with the waiter asleep.
  std::atomic<int> state{0};
  // Loop thread only: cancels the running promise; null before the start and
  // after the end.
  kj::Canceler* canceler = nullptr;
  Job* nextCancelled = nullptr;
  // 1 once the loop has taken the cancellation (the job is then settled or
  // about to be).
  std::atomic<int> cancelTaken{0};
};

}  // namespace qvn::kj_asio
