#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <kj/async.h>
#include <kj/timer.h>

#include "capnp/sink.hpp"
#include "connection/stream_value.hpp"
#include "foundation/kj_asio/hopefully.hpp"
#include "paths/path_index.hpp"
#include "qvn/qv_types.h"
#include "qvn/session/session_protocol.capnp.h"

namespace qvn::broker {

namespace detail {
// A queued value and the byte total of its queue just before it came.
struct OwnedStreamValueWithCumulativeSize {
  OwnedStreamValueWithCumulativeSize(qvn_capnp::AnnotatedValue::Reader reader,
                                     std::uint64_t cumulativeSize)
      : value(reader), cumulativeSize(cumulativeSize) {}
  // How the event fillers reach the stream value.
  StreamValue& operator*() { return value; }

  OwnedStreamValue value;
  std::uint64_t cumulativeSize;
};
}  // namespace detail

// The values that subscribed nodes stream in, one bounded queue per node
// path, handed out one path per poll with the paths taking turns in
// byte-wise order after the path served last, so a busy path starves no
// other. Values are copied once, on arrival. Used on the broker's event-loop
// thread only; no locks.
class FairQueue final : public Sink<qvn_capnp::AnnotatedValue::Reader> {
 public:
  using Reader = qvn_capnp::AnnotatedValue::Reader;

  // The values of one path, oldest first, at most budget bytes of them
  // (sizes taken from the message structure).
  class PathQueue final : public Sink<Reader> {
   public:
    PathQueue(std::string path, std::uint64_t budget);

    // Refuses a value older than the last dropOlderThan; drops the oldest
    // values beyond the budget, counted and logged at warning.
    void put(const Reader& value) override;
    // Drops the queued values older than the timestamp and refuses older
    // ones from now on. Silent: a filter the caller asked for.
    void dropOlderThan(std::uint64_t timestamp);

    const std::string& path() const { return path_; }
    std::deque<detail::OwnedStreamValueWithCumulativeSize>& values() { return values_; }
    std::uint64_t minTimestamp() const { return minTimestamp_; }
    // Values dropped for the byte budget since the queue was made.
    std::uint64_t droppedForBudget() const { return droppedForBudget_; }
    // Writes one warning with the values dropped for the budget since the
    // last report, if any.
    void reportDrops();
    // Removes the values at the front that an earlier fill found
    // undeliverable.
    void popDiscarded();

   private:
    std::string path_;
    std::uint64_t budget_;
    std::uint64_t minTimestamp_ = 0;
    std::uint64_t totalBytes_ = 0;
    std::deque<detail::OwnedStreamValueWithCumulativeSize> values_;
    std::uint64_t droppedForBudget_ = 0;
    std::uint64_t unreportedDrops_ = 0;
  };

  FairQueue(kj::Timer& timer, std::unique_ptr<QVAPIVersion_enum> apiLevel,
            std::uint64_t bytesPerPath);
  // Polls still waiting fail.
  ~FairQueue() override;
  FairQueue(const FairQueue&) = delete;
  FairQueue& operator=(const FairQueue&) = delete;

  // Queues the value under its path; a path's queue is made with its first
  // value and kept while the FairQueue lives. A value without a path is
  // dropped and counted; a value that fills nothing (none) is skipped.
  void put(const Reader& value) override;

  // Fills the event with queued values of one path, waiting at most the
  // time-out for one to come; at the time-out it succeeds with the event
  // untouched. A value that can never be delivered fails one poll, naming
  // its path, and is removed.
  kj_asio::Hopefully<void> populate(QVEvent& event, std::chrono::milliseconds timeout);

  // Whether some path has values waiting; they may all turn out to be
  // undeliverable.
  bool hasReady() const { return !ready_.empty(); }
  // Completes once some path has values waiting, without taking any.
  kj::Promise<void> whenReady();
  kj::Timer& timer() { return timer_; }
  // Polls waiting for values; one that gave up waiting (its time-out came
  // first) is no longer counted.
  std::size_t waiting() const { return waiters_.size(); }

  // The queues, for trimming after a sync.
  PathIndex<std::optional<PathQueue>>& queues() { return queues_; }
  // Values refused for lack of a path.
  std::uint64_t droppedWithoutPath() const { return droppedWithoutPath_; }

 private:
  kj::Promise<PathQueue*> waitData();
  template <class Step>
  kj_asio::Hopefully<void> consume(Step step);
  class Waiter;

  // Completes at the next wakeOne; the waiter leaves waiters_ as soon as its
  // promise goes, woken or given up.
  kj::Promise<void> waitWake();
  void wakeOne();

  std::uint64_t bytesPerPath_;
  kj::Timer& timer_;
  PathIndex<std::optional<PathQueue>> queues_;
  std::map<std::string, PathQueue*> ready_;
  std::string cursor_;
  std::list<Waiter*> waiters_;
  std::unique_ptr<QVAPIVersion_enum> apiLevel_;
  std::uint64_t droppedWithoutPath_ = 0;
};

// Drops the queued values older than the timestamp in every visited queue
// and below it.
struct DropOlderThan {
  std::uint64_t timestamp;

  void operator()(PathIndexNode<std::optional<FairQueue::PathQueue>>& node, PathLevelSpan,
                  const MatchOptions& options);
};

}  // namespace qvn::broker
