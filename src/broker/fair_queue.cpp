/*
 * Buffers streamed values in one queue per node path and hands them to polls one path at a time.
 * An arriving value joins its path's queue, the path is listed in ready_ and one waiting poll is
 * woken; populate waits for a listed path, fills the event from the front of its queue and delists
 * the path once the queue is empty. A queue that holds values is listed, but a listed queue may be
 * empty, so waitData checks before handing one out.
 */
#include "broker/fair_queue.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <kj/debug.h>

#include "capnp_session/event_writers.hpp"
#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn::broker {
namespace {

using Result = utils::ts::ExceptionOr<void>;

std::uint64_t timestampOf(const FairQueue::Reader& value) {
  return value.getMetadata().getTimestamp();
}

std::uint64_t sizeOf(const FairQueue::Reader& value) {
  return value.totalSize().wordCount * sizeof(capnp::word);
}

}  // namespace

FairQueue::PathQueue::PathQueue(std::string path, std::uint64_t budget)
    : path_(std::move(path)), budget_(budget) {}

void FairQueue::PathQueue::put(const Reader& value) {
  if (timestampOf(value) < minTimestamp_) {
    return;
  }
  // The entry records the running total before its own bytes, so the bytes queued from an entry
  // onwards are totalBytes_ minus its cumulativeSize.
  values_.emplace_back(value, totalBytes_);
  totalBytes_ += sizeOf(value);
  std::uint64_t dropped = 0;
  // With a budget of 100 and three values of 40 bytes, the entries hold 0, 40 and 80 and the total
  // is 120: 120 - 0 exceeds the budget, 120 - 40 does not, so one value goes. A single value above
  // the budget empties the queue. totalBytes_ never shrinks, so removals at the front need no
  // bookkeeping.
  while (!values_.empty() && totalBytes_ - values_.front().cumulativeSize > budget_) {
    values_.pop_front();
    ++dropped;
  }
  if (dropped == 0) {
    return;
  }
  if (unreportedDrops_ == 0) {
    logging::LogRecord(logging::warning)
        << "Dropping the oldest values of path '" << path_ << "': more than " << budget_
        << " bytes of it are queued. Poll more often.";
  }
  unreportedDrops_ += dropped;
  droppedForBudget_ += dropped;
}

void FairQueue::PathQueue::dropOlderThan(std::uint64_t timestamp) {
  // The binary search needs the queue's timestamps in ascending order; a value exactly at the
  // timestamp stays.
  const auto cut = std::lower_bound(
      values_.begin(), values_.end(), timestamp,
      [](const detail::OwnedStreamValueWithCumulativeSize& entry, std::uint64_t t) {
        return timestampOf(entry.value.value()) < t;
      });
  values_.erase(values_.begin(), cut);
  minTimestamp_ = timestamp;
}

void FairQueue::PathQueue::reportDrops() {
  if (unreportedDrops_ == 0) {
    return;
  }
  logging::LogRecord(logging::warning)
      << "Dropped " << unreportedDrops_ << " values of path '" << path_
      << "' beyond its queue's budget of " << budget_ << " bytes (" << droppedForBudget_
      << " in all).";
  unreportedDrops_ = 0;
}

void FairQueue::PathQueue::popDiscarded() {
  while (!values_.empty() && values_.front().value.isDiscarded()) {
    values_.pop_front();
  }
}

FairQueue::FairQueue(kj::Timer& timer, std::unique_ptr<QVAPIVersion_enum> apiLevel,
                     std::uint64_t bytesPerPath)
    : bytesPerPath_(bytesPerPath), timer_(timer), apiLevel_(std::move(apiLevel)) {}

void FairQueue::put(const Reader& value) {
  if (!value.hasValue() || value.getValue().isNone()) {
    return;
  }
  const capnp::Text::Reader text = value.getMetadata().getPath();
  if (text.size() == 0) {
    ++droppedWithoutPath_;
    logging::LogRecord(logging::warning) << "Dropped a subscribed value without a path ("
                                         << droppedWithoutPath_ << " so far).";
    return;
  }
  const std::string path(text.cStr(), text.size());
  auto& node = queues_.emplace(path).first;
  if (!node.value) {
    node.value.emplace(path, bytesPerPath_);
  }
  PathQueue& queue = *node.value;
  queue.put(value);
  // ready_ points into the node, so the queue must not move while listed. A path whose queue
  // refused the value is listed too; waitData removes it.
  ready_.emplace(queue.path(), &queue);
  wakeOne();
}

// One poll's wait for a value, owned by the poll's promise and listed in the
// queue's waiters while that promise lives: a poll that gives up at its
// time-out takes its waiter along, so idle polls leave nothing behind.
class FairQueue::Waiter {
 public:
  Waiter(FairQueue& queue, kj::Own<kj::PromiseFulfiller<void>> fulfiller)
      : queue_(&queue),
        fulfiller_(kj::mv(fulfiller)),
        position_(queue.waiters_.insert(queue.waiters_.end(), this)) {}
  ~Waiter() {
    if (queue_ != nullptr) {
      queue_->waiters_.erase(position_);
    }
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // A woken waiter stays listed until its poll takes the wake-up, so the
  // next value wakes the one after it.
  bool wake() {
    if (!fulfiller_->isWaiting()) {
      return false;
    }
    fulfiller_->fulfill();
    return true;
  }
  void orphan() {
    queue_ = nullptr;
    if (fulfiller_->isWaiting()) {
      fulfiller_->reject(KJ_EXCEPTION(DISCONNECTED, "The subscribed values' queue is gone."));
    }
  }

 private:
  FairQueue* queue_;
  kj::Own<kj::PromiseFulfiller<void>> fulfiller_;
  std::list<Waiter*>::iterator position_;
};

FairQueue::~FairQueue() {
  // Rejecting only schedules the polls' continuations, so no waiter leaves the list during the
  // loop; a waiter destroyed later finds no queue to unlist itself from.
  for (Waiter* waiter : waiters_) {
    waiter->orphan();
  }
}

kj::Promise<void> FairQueue::waitWake() {
  auto wake = kj::newPromiseAndFulfiller<void>();
  return wake.promise.attach(kj::heap<Waiter>(*this, kj::mv(wake.fulfiller)));
}

void FairQueue::wakeOne() {
  for (Waiter* waiter : waiters_) {
    if (waiter->wake()) {
      return;
    }
  }
}

kj::Promise<FairQueue::PathQueue*> FairQueue::waitData() {
  while (!ready_.empty()) {
    // The first path after the one served last, or the smallest when none follows: with a, b and c
    // ready and b served last, c comes next, then a.
    auto next = ready_.upper_bound(cursor_);
    if (next == ready_.end()) {
      next = ready_.begin();
    }
    cursor_ = next->first;
    PathQueue& queue = *next->second;
    queue.popDiscarded();
    if (!queue.values().empty()) {
      return &queue;
    }
    ready_.erase(next);
  }
  // Starts over after the wake-up, since the values may have gone to another poll by then.
  return waitWake().then([this] { return waitData(); });
}

kj::Promise<void> FairQueue::whenReady() {
  if (!ready_.empty()) {
    return kj::READY_NOW;
  }
  return waitWake();
}

template <class Step>
kj_asio::Hopefully<void> FairQueue::consume(Step step) {
  return waitData().then([this, step = std::move(step)](PathQueue* queue) mutable {
    // A failure of the step is captured as a value, so that an emptied queue is delisted in that
    // case too.
    Result result = utils::ts::captureExceptions([&] { step(*queue); });
    if (queue->values().empty()) {
      ready_.erase(queue->path());
    }
    return result;
  });
}

kj_asio::Hopefully<void> FairQueue::populate(QVEvent& event, std::chrono::milliseconds timeout) {
  // The event is captured by reference and must stay alive until the returned promise is done or
  // dropped.
  kj::Promise<Result> filled = consume([this, &event](PathQueue& queue) {
    queue.reportDrops();
    auto& values = queue.values();
    const std::size_t finished = capnp_session::fillEventFromQueue(
        static_cast<std::uint32_t>(*apiLevel_), queue.path(), values.begin(), values.end(), event);
    values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(finished));
  });
  // A negative time-out counts as zero. Whichever promise finishes first cancels the other, which
  // takes an idle poll's waiter off the list.
  kj::Promise<Result> expired =
      timer_.afterDelay(std::max<std::int64_t>(timeout.count(), 0) * kj::MILLISECONDS)
          .then([] { return Result(); });
  return filled.exclusiveJoin(kj::mv(expired)).catch_([](kj::Exception&& e) {
    return Result(std::make_exception_ptr(Exception(std::string(e.getDescription().cStr()))));
  });
}

void DropOlderThan::operator()(PathIndexNode<std::optional<FairQueue::PathQueue>>& node,
                               PathLevelSpan, const MatchOptions& options) {
  if (node.value) {
    node.value->dropOlderThan(timestamp);
  }
  MatchOptions all = options;
  // The path is used up at this node, so the copied options must ask for the nodes below it.
  all.visitAllWhenExhausted = true;
  node.forEachMatch(PathLevelSpan(), *this, all);
}

}  // namespace qvn::broker
