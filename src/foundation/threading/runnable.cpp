#include "foundation/threading/runnable.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <iterator>
#include <ostream>
#include <set>

#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception_ptr.hpp>

#include "foundation/exception.hpp"
#include "foundation/exception_text.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/threading/detail/runner.hpp"

namespace qvn::threading {
namespace {

// Nice values of the priority codes 0 (lowest), 1 (normal) and 2 (highest).
constexpr int kNiceOfPriority[] = {10, 0, -20};

// Runners that already timed out during the outermost join running on this
// thread. A runner reached both as a child and through the descendant list is
// then waited for once and named once.
thread_local std::set<const detail::Runner*>* tTimedOut = nullptr;

// Opens the time-out record for the outermost join of this thread.
class TimedOutScope {
 public:
  TimedOutScope() : outermost_(tTimedOut == nullptr) {
    if (outermost_) {
      tTimedOut = &runners_;
    }
  }
  ~TimedOutScope() {
    if (outermost_) {
      tTimedOut = nullptr;
    }
  }
  TimedOutScope(const TimedOutScope&) = delete;
  TimedOutScope& operator=(const TimedOutScope&) = delete;

 private:
  bool outermost_;
  std::set<const detail::Runner*> runners_;
};

// Joins the runner unless it timed out earlier in this join; returns the text
// of its time-out, empty when it joined.
std::string joinOnce(detail::Runner& runner) {
  if (tTimedOut->count(&runner) != 0) {
    return {};
  }
  try {
    runner.join();
  } catch (const JoinTimeoutException& e) {
    tTimedOut->insert(&runner);
    return e.what();
  }
  return {};
}

boost::exception_ptr nestedIoException(const QVIOException& e) {
  boost::exception_ptr current = boost::current_exception();
  try {
    boost::rethrow_exception(current);
  } catch (const QVIOException&) {
    return current;
  } catch (...) {
  }
  // Thrown without BOOST_THROW_EXCEPTION: keep a copy with message and location.
  return boost::copy_exception(e);
}

}  // namespace

Runnable::Runnable(std::string name, ExceptionHandler& exceptionHandler, std::int64_t joinTimeoutMs)
    : name_(std::move(name)), exceptionHandler_(&exceptionHandler), joinTimeoutMs_(joinTimeoutMs) {}

Runnable::~Runnable() {
  try {
    try {
      Runnable::join();
    } catch (const JoinTimeoutException&) {
      logging::LogRecord(logging::debug) << displayName() << " failed to join its children.";
    }
    logging::LogRecord(logging::trace) << displayName() << " exiting.";
  } catch (...) {
    logException(std::current_exception(), "Runnable dtor");
  }
}

bool Runnable::start() {
  if (stopping_) {
    return false;
  }
  std::exception_ptr failure;
  {
    std::lock_guard runnerLock(runnerMutex_);
    // Again under the lock: a stop that ran while this call waited for it
    // would otherwise be undone by the start that follows.
    if (stopping_) {
      return false;
    }
    std::shared_ptr<detail::Runner> runner;
    {
      std::lock_guard startLock(startMutex_);
      if (!runner_) {
        runner_ = std::make_shared<detail::Runner>(shared_from_this(), name_, joinTimeoutMs_,
                                                   exceptionHandler_);
      }
      runner_->start();
      runner = runner_;
    }
    try {
      noteStarted(shared_from_this());
      for (const auto& [address, child] : copyChildren()) {
        child->start();
      }
      if (auto parent = lockedParent()) {
        parent->registerDescendantRunner(runner);
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    // The thread already runs: left to itself it would go on working through
    // what the caller frees while this failure passes up (a module's session,
    // when running out of memory), so a failed start leaves nothing running.
    try {
      join();
    } catch (...) {
      logException(std::current_exception(), "Runnable::start");
    }
    std::rethrow_exception(failure);
  }
  return true;
}

void Runnable::registerDescendantRunner(const std::weak_ptr<detail::Runner>& runner) {
  auto grandparent = lockedParent();
  std::lock_guard lock(descendantsMutex_);
  descendantRunners_.push_back(runner);
  if (grandparent) {
    grandparent->registerDescendantRunner(runner);
  }
}

void Runnable::requestStop() {
  if (stopping_) {
    return;
  }
  std::unique_lock stopLock(stopMutex_, std::try_to_lock);
  if (!stopLock.owns_lock()) {
    return;
  }
  std::lock_guard runnerLock(runnerMutex_);
  stopping_ = true;
  for (const auto& [address, child] : copyChildren()) {
    child->requestStop();
  }
  if (runner_) {
    runner_->requestStop();
  }
  detachFromTree();
}

void Runnable::detachFromTree() {
  if (auto parent = lockedParent()) {
    parent->removeChild(this);
  }
  std::map<const Runnable*, std::shared_ptr<Runnable>> released;
  {
    std::unique_lock lock(childrenLock_);
    released.swap(children_);
  }
}

void Runnable::removeChild(Runnable* child) {
  std::shared_ptr<Runnable> released;
  {
    std::unique_lock lock(childrenLock_);
    auto found = children_.find(child);
    if (found != children_.end()) {
      released = std::move(found->second);
      children_.erase(found);
    }
  }
  std::lock_guard parentLock(child->parentMutex_);
  child->parent_.reset();
}

void Runnable::stopLoop() {
  std::lock_guard lock(startMutex_);
  if (runner_) {
    runner_->requestStop();
  }
}

void Runnable::addChild(std::shared_ptr<Runnable> child) {
  if (!child || stopping_) {
    return;
  }
  {
    // The child's own locks are taken only after this lock is released: a
    // child that stops leaves its parent under this lock.
    std::unique_lock lock(childrenLock_);
    if (stopping_) {
      return;
    }
    children_.emplace(child.get(), child);
  }
  setThisAsParentOf(child);
  if (!child->isRunning()) {
    child->start();
  }
}

void Runnable::setThisAsParentOf(const std::shared_ptr<Runnable>& child) {
  std::weak_ptr<Runnable> self = weak_from_this();
  if (self.expired()) {
    BOOST_THROW_EXCEPTION(Exception("Attempt to add a child Runnable from parent's ctor"));
  }
  std::lock_guard parentLock(child->parentMutex_);
  child->parent_ = std::move(self);
}

void Runnable::join() {
  stopping_ = true;
  std::unique_lock stopLock(stopMutex_, std::try_to_lock);
  if (!stopLock.owns_lock()) {
    auto runner = currentRunner();
    if (runner && runner->isLoopThread()) {
      return;
    }
    stopLock.lock();
  }
  TimedOutScope scope;
  std::string message;
  {
    std::lock_guard runnerLock(runnerMutex_);
    if (runner_) {
      runner_->requestStop();
      message += joinOnce(*runner_);
    }
    message += joinChildren();
    message += checkTimeoutError();
    detachFromTree();
    stopping_ = false;
  }
  if (!message.empty()) {
    BOOST_THROW_EXCEPTION(JoinTimeoutException(message));
  }
}

std::string Runnable::joinChildren() {
  std::string message;
  // Taken out, as the join leaves the tree anyway, rather than copied: a
  // copy needs memory, and a join that cannot reach its children leaves them
  // running (a module dropped with no second call to clear it).
  std::map<const Runnable*, std::shared_ptr<Runnable>> children;
  {
    std::unique_lock lock(childrenLock_);
    children.swap(children_);
  }
  for (const auto& [address, child] : children) {
    try {
      child->join();
    } catch (const JoinTimeoutException& e) {
      message += e.what();
    }
  }
  return message;
}

std::string Runnable::checkTimeoutError() {
  std::string message;
  std::lock_guard lock(descendantsMutex_);
  for (const auto& weak : descendantRunners_) {
    if (auto runner = weak.lock()) {
      message += joinOnce(*runner);
    }
  }
  descendantRunners_.clear();
  return message;
}

bool Runnable::threw() const {
  auto runner = currentRunner();
  return runner && runner->threw();
}

bool Runnable::isStopped() const {
  auto runner = currentRunner();
  return runner ? runner->isStopRequested() : stopping_.load();
}

bool Runnable::isRunning() const {
  auto runner = currentRunner();
  return runner && runner->isRunning();
}

bool Runnable::startedByAnotherProcess() const {
  auto runner = currentRunner();
  return runner && runner->startedByAnotherProcess();
}

void Runnable::translateRethrow(std::exception_ptr exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const QVIOException& e) {
    BOOST_THROW_EXCEPTION(QVDeviceException(e.what())
                          << boost::errinfo_nested_exception(nestedIoException(e)));
  }
}

void Runnable::dumpLog(std::ostream& out) const {
  const auto flags = out.flags();
  std::size_t childCount = 0;
  {
    std::shared_lock lock(childrenLock_);
    childCount = children_.size();
  }
  out << std::boolalpha << "-- Runnable Log Data Start --------------------------"
      << "\nRunnable:       " << name_ << "\nChildren:       " << childCount
      << "\nStatus:  Threw: " << threw() << "\n       Stopped: " << isStopped()
      << "\n       Running: " << isRunning()
      << "\n-- Runnable Log Data End   --------------------------";
  out.flags(flags);
}

void Runnable::setPriorityOfCurrentThread(int priority) {
  if (!currentRunner() || priority < 0 || priority >= static_cast<int>(std::size(kNiceOfPriority))) {
    return;
  }
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kNiceOfPriority[priority]) != 0) {
    logging::LogRecord(logging::debug) << "Failed to change priority of runnable " << name_ << ": "
                                       << Exception().what();
  }
}

std::string Runnable::displayName() const { return name_.empty() ? std::string("Runnable") : name_; }

std::shared_ptr<detail::Runner> Runnable::currentRunner() const {
  std::lock_guard lock(startMutex_);
  return runner_;
}

std::shared_ptr<Runnable> Runnable::lockedParent() const {
  std::lock_guard lock(parentMutex_);
  return parent_.lock();
}

std::map<const Runnable*, std::shared_ptr<Runnable>> Runnable::copyChildren() const {
  std::shared_lock lock(childrenLock_);
  return children_;
}

}  // namespace qvn::threading
