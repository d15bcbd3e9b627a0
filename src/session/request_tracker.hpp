#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "foundation/time/time_tracker.hpp"
#include "foundation/time/timeout.hpp"
#include "nodedata/node_data.hpp"
#include "qvn/qv_types.h"

// Tracking of requests that the server confirms later with a tagged reply
// inside the polled data. Tracking only reports: failing, unmatched and
// missing replies are logged at error severity, never thrown. No locks: the
// session's calling thread drives a tracker and its clock.

namespace qvn {

struct TrackedRequest {
  // Expected in the reply; 6 (get as event) for every request tracked here.
  std::uint16_t command = 0;
  std::string path;
  // 0 marks the empty request that find returns when nothing matches.
  std::uint32_t tag = 0;
  Timeout timeout;
};

class RequestTracker {
 public:
  static constexpr std::uint16_t kGetAsEventCommand = 6;
  static constexpr std::chrono::seconds kReplyTimeout{60};

  // Appends the request with a deadline 60 s from the refreshed clock. A tag
  // tracked already keeps its older request in the tag index: the newer one
  // then leaves by expiry only.
  void track(const std::shared_ptr<TimeTracker>& clock, std::uint16_t command,
             const std::string& path, std::uint32_t tag);
  // The request of the tag, or the empty request (tag 0).
  const TrackedRequest& find(std::uint32_t tag) const;
  // Drops the request of the tag, if any.
  void remove(std::uint32_t tag);
  // Drops the requests whose deadline has passed, oldest first, logging each
  // unless it is a get-as-event on a streaming path.
  void expire(const std::shared_ptr<TimeTracker>& clock);

  std::size_t size() const { return requests_.size(); }

 private:
  using Requests = std::list<TrackedRequest>;

  TrackedRequest empty_;
  Requests requests_;
  std::map<std::uint32_t, Requests::iterator> byTag_;
};

// Calls visit for each reply entry of an event of value type 50, in order,
// as far as the event's data area holds them; a count beyond that is logged
// at error severity and the rest is not read.
template <class Visit>
void forEachAsyncReply(const QVEvent& event, Visit&& visit);
std::uint32_t readableAsyncReplyCount(const QVEvent& event);
QVAsyncReply asyncReplyAt(const QVEvent& event, std::uint32_t index);

template <class Visit>
void forEachAsyncReply(const QVEvent& event, Visit&& visit) {
  const std::uint32_t count = readableAsyncReplyCount(event);
  for (std::uint32_t i = 0; i < count; ++i) {
    visit(asyncReplyAt(event, i));
  }
}

// The reply check of a poll: logs a reply that matches no request, a command
// other than the request's and an error result; any reply ends the tracking
// of its tag.
void checkAsyncReply(const QVAsyncReply& entry, const std::string& eventPath,
                     RequestTracker& tracker);
// The reply check of a bulk read, with "Get: " texts; an error result also
// takes the request's path out of the paths that still await a value.
void checkGetReply(const QVAsyncReply& entry, RequestTracker& tracker,
                   std::set<std::string>& pendingPaths, const std::string& eventPath);

// Checks the asynchronous replies of polled node data against a tracker.
class AsyncRepliesHandler final : public NodeDataVisitor {
 public:
  explicit AsyncRepliesHandler(RequestTracker& tracker) : tracker_(tracker) {}

  void visit(const QVEvent& event) override;

 private:
  RequestTracker& tracker_;
};

}  // namespace qvn
