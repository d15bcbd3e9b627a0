#include "foundation/kj_asio/loop_mailbox.hpp"

#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <kj/async-unix.h>
#include <kj/debug.h>

namespace qvn::kj_asio {
namespace {

void futexWait(std::atomic<int>& word, int expected) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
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
  explicit Pending(LoopMailbox::Inbox::Job* j) : job(j) {}
  ~Pending() {
    if (job != nullptr) {
      job->finish(loopExitedFirst());
    }
  }
  void finish(kj::Maybe<kj::Exception> outcome) {
    LoopMailbox::Inbox::Job* settled = job;
    job = nullptr;
    settled->finish(kj::mv(outcome));
  }
  LoopMailbox::Inbox::Job* job;
};

}  // namespace

void LoopMailbox::Inbox::Job::finish(kj::Maybe<kj::Exception> outcome) {
  failure = kj::mv(outcome);
  // The waiter may return and drop this job as soon as it sees the state: the
  // wake-up then only touches a word that nobody waits on any more.
  if (state.exchange(1, std::memory_order_acq_rel) == 2) {
    futexWake(state);
  }
}

LoopMailbox::Inbox::Inbox(int eventFd) : eventFd_(eventFd) {}

LoopMailbox::Inbox::~Inbox() { ::close(eventFd_); }

void LoopMailbox::Inbox::runAndWait(kj::Function<kj::Promise<void>()>& function) {
  Job job(function);
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      kj::throwFatalException(loopHasExited());
    }
    (tail_ != nullptr ? tail_->next : head_) = &job;
    tail_ = &job;
    wake = !signalled_;
    signalled_ = true;
  }
  if (wake) {
    const std::uint64_t one = 1;
    // Only a full counter refuses the write, and then the loop is awake anyway.
    [[maybe_unused]] const ssize_t written = ::write(eventFd_, &one, sizeof(one));
  }
  int expected = 0;
  if (job.state.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) {
    while (job.state.load(std::memory_order_acquire) == 2) {
      futexWait(job.state, 2);
    }
  }
  KJ_IF_MAYBE(failure, job.failure) {
    kj::throwFatalException(kj::mv(*failure));
  }
}

LoopMailbox::Inbox::Job* LoopMailbox::Inbox::takeAll() {
  std::uint64_t count = 0;
  while (::read(eventFd_, &count, sizeof(count)) > 0) {
  }
  std::lock_guard lock(mutex_);
  Job* jobs = head_;
  head_ = tail_ = nullptr;
  signalled_ = false;
  return jobs;
}

LoopMailbox::Inbox::Job* LoopMailbox::Inbox::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  Job* jobs = head_;
  head_ = tail_ = nullptr;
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
      tasks_.add(kj::evalNow([job] { return job->function(); })
                     .then([&settle] { settle.finish(nullptr); },
                           [&settle](kj::Exception&& failure) { settle.finish(kj::mv(failure)); })
                     .attach(kj::mv(pending)));
    }
  }

 private:
  kj::Promise<void> receive() {
    return observer_.whenBecomesReadable().then([this] {
      start(inbox_.takeAll());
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
