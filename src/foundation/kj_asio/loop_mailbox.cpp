#include "foundation/kj_asio/loop_mailbox.hpp"

#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>

#include <kj/async-unix.h>
#include <kj/debug.h>

#include "foundation/threading/interruption.hpp"

namespace qvn::kj_asio {
namespace {

// Sleeps while the word holds `expected`, at most `limit` when one is given.
void futexWait(std::atomic<int>& word, int expected, const timespec* limit = nullptr) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, expected, limit,
            nullptr, 0);
}

void futexWake(std::atomic<int>& word) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// The words of kj's executor for the same two cases.
kj::Exception loopHasExited() {
  return kj::Exception(kj::Exception::Type::DISCONNECTED, __FILE__, __LINE__,
                       kj::heapString("Executor's event loop has exited"));
}

kj::Exception loopExitedFirst() {
  return kj::Exception(kj::Exception::Type::DISCONNECTED, __FILE__, __LINE__,
                       kj::heapString("Executor's event loop exited before cross-thread event "
                                      "could complete"));
}

class IgnoreFailures final : public kj::TaskSet::ErrorHandler {
 public:
  // Every job's promise ends in a handler that takes its failure.
  void taskFailed(kj::Exception&&) override {}
};

// Releases the job with the loop's end when its promise is dropped unsettled.
struct Pending {
  explicit Pending(LoopMailbox::Inbox::Job* j) : job(j) { job->canceler = &canceler; }
  ~Pending() {
    if (job != nullptr) {
      finish(loopExitedFirst());
    }
  }
  void finish(kj::Maybe<kj::Exception> outcome) {
    LoopMailbox::Inbox::Job* settled = job;
    job = nullptr;
    settled->canceler = nullptr;
    settled->finish(kj::mv(outcome));
  }
  LoopMailbox::Inbox::Job* job;
  kj::Canceler canceler;
};

// Waits until the job has settled; with an interruption check installed, in
// slices, returning the check's exception when it ends the wait.
std::exception_ptr awaitSettled(LoopMailbox::Inbox::Job& job) {
  int expected = 0;
  if (!job.state.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) {
    return nullptr;
  }
  const bool interruptible = threading::interruptionCheckInstalled();
  const timespec slice{0, std::chrono::nanoseconds(threading::kInterruptionSlice).count()};
  while (job.state.load(std::memory_order_acquire) == 2) {
    if (!interruptible) {
      futexWait(job.state, 2);
      continue;
    }
    futexWait(job.state, 2, &slice);
    try {
      threading::checkInterruption();
    } catch (...) {
      return std::current_exception();
    }
  }
  return nullptr;
}

}  // namespace

void LoopMailbox::Inbox::Job::finish(kj::Maybe<kj::Exception> outcome) {
  failure = kj::mv(outcome);
  // The waiter may return and drop this job as soon as it sees the state: the
  // wake-up then only touches a word that nobody waits on any more.
  if (state.exchange(1, std::memory_order_acq_rel) == 2) {
    futexWake(state);
  }
}

void LoopMailbox::Inbox::Job::cancel() {
  if (canceler != nullptr) {
    canceler->cancel("The waiting caller gave up.");
  }
  if (cancelTaken.exchange(1, std::memory_order_acq_rel) == 0) {
    futexWake(cancelTaken);
  }
}

LoopMailbox::Inbox::Inbox(int eventFd) : eventFd_(eventFd) {}

LoopMailbox::Inbox::~Inbox() { ::close(eventFd_); }

void LoopMailbox::Inbox::runAndWait(kj::Function<kj::Promise<void>()>& function) {
  Job job(function);
  {
    std::unique_lock lock(mutex_);
    if (closed_) {
      kj::throwFatalException(loopHasExited());
    }
    (tail_ != nullptr ? tail_->next : head_) = &job;
    tail_ = &job;
    if (signalled_) {
      lock.unlock();
    } else {
      signalled_ = true;
      lock.unlock();
      wake();
    }
  }
  if (const std::exception_ptr interrupted = awaitSettled(job)) {
    cancel(job);
    std::rethrow_exception(interrupted);
  }
  KJ_IF_MAYBE(failure, job.failure) {
    kj::throwFatalException(kj::mv(*failure));
  }
}

void LoopMailbox::Inbox::wake() {
  const std::uint64_t one = 1;
  // Only a full counter refuses the write, and then the loop is awake anyway.
  [[maybe_unused]] const ssize_t written = ::write(eventFd_, &one, sizeof(one));
}

void LoopMailbox::Inbox::cancel(Job& job) {
  bool signal = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      // The loop's end settles the job.
      job.cancelTaken.store(1, std::memory_order_release);
    } else {
      job.nextCancelled = cancelled_;
      cancelled_ = &job;
      signal = !signalled_;
      signalled_ = true;
    }
  }
  if (signal) {
    wake();
  }
  while (job.cancelTaken.load(std::memory_order_acquire) == 0) {
    futexWait(job.cancelTaken, 0);
  }
  while (job.state.load(std::memory_order_acquire) != 1) {
    futexWait(job.state, 2);
  }
}

std::pair<LoopMailbox::Inbox::Job*, LoopMailbox::Inbox::Job*> LoopMailbox::Inbox::takeAll() {
  // One read empties the counter: a second one would only find it empty.
  std::uint64_t count = 0;
  while (::read(eventFd_, &count, sizeof(count)) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(mutex_);
  Job* jobs = head_;
  Job* cancelled = cancelled_;
  head_ = tail_ = cancelled_ = nullptr;
  signalled_ = false;
  return {jobs, cancelled};
}

LoopMailbox::Inbox::Job* LoopMailbox::Inbox::close() {
  Job* cancelled = nullptr;
  Job* jobs = nullptr;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    jobs = head_;
    cancelled = cancelled_;
    head_ = tail_ = cancelled_ = nullptr;
  }
  // Their jobs are queued or running and settle with the loop's end.
  while (cancelled != nullptr) {
    Job* job = cancelled;
    cancelled = job->nextCancelled;
    job->cancel();
  }
  return jobs;
}

// The loop side: wakes on the event descriptor and starts each job's
// function, keeping its promise until it settles.
class LoopMailbox::Receiver {
 public:
  Receiver(kj::UnixEventPort& port, int eventFd, Inbox& inbox)
      : inbox_(inbox),
        observer_(port, eventFd, kj::UnixEventPort::FdObserver::OBSERVE_READ),
        tasks_(errors_),
        receiving_(receive().eagerlyEvaluate(nullptr)) {}

  void start(Inbox::Job* jobs) {
    while (jobs != nullptr) {
      Inbox::Job* job = jobs;
      jobs = job->next;
      auto pending = kj::heap<Pending>(job);
      Pending& settle = *pending;
      tasks_.add(settle.canceler.wrap(kj::evalNow([job] { return job->function(); }))
                     .then([&settle] { settle.finish(nullptr); },
                           [&settle](kj::Exception&& failure) { settle.finish(kj::mv(failure)); })
                     .attach(kj::mv(pending)));
    }
  }

 private:
  kj::Promise<void> receive() {
    return observer_.whenBecomesReadable().then([this] {
      auto [jobs, cancelled] = inbox_.takeAll();
      // A job is always taken no later than its cancellation.
      start(jobs);
      while (cancelled != nullptr) {
        Inbox::Job* job = cancelled;
        cancelled = job->nextCancelled;
        job->cancel();
      }
      return receive();
    });
  }

  Inbox& inbox_;
  kj::UnixEventPort::FdObserver observer_;
  IgnoreFailures errors_;
  kj::TaskSet tasks_;
  kj::Promise<void> receiving_;
};

LoopMailbox::LoopMailbox(kj::UnixEventPort& port) {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    KJ_FAIL_SYSCALL("eventfd", errno);
  }
  inbox_ = std::make_shared<Inbox>(fd);
  receiver_ = std::make_unique<Receiver>(port, fd, *inbox_);
}

LoopMailbox::~LoopMailbox() noexcept {
  Inbox::Job* queued = inbox_->close();
  // Running jobs fail as their promises go with the receiver.
  receiver_.reset();
  while (queued != nullptr) {
    Inbox::Job* job = queued;
    queued = job->next;
    job->finish(loopExitedFirst());
  }
}

}  // namespace qvn::kj_asio
