/*
 * Keeps requests in the order they were made, with an index by tag, and pairs them with the tagged
 * replies that events carry. A request enters through track and leaves when a reply with its tag
 * is checked or when expire finds its deadline passed. Both reply checks share checkReply, which
 * only logs and hands back the request; the removal is left to them. List and index have to change
 * together, since the index holds iterators into the list.
 */
#include "session/request_tracker.hpp"

#include <boost/regex.hpp>

#include <cstring>

#include "foundation/logging/log_record.hpp"
#include "nodedata/event_path.hpp"

namespace qvn {
namespace {

// Requests on these paths may go unanswered while data streams.
bool isStreamingPath(const std::string& path) {
  // Built once, on the first call. The whole path has to fit, and case counts:
  // "/dev12/demods/0/sample" matches, "/dev12/demods/0/rate" does not.
  static const boost::regex pattern(
      "/dev[0-9]+/(aucarts/[0-9]+/sample|aupolars/[0-9]+/sample|auxins/[0-9]+/sample|"
      "boxcars/[0-9]+/sample|cnts/[0-9]+/sample|demods/[0-9]+/sample|dios/[0-9]+/input|"
      "inputpwas/[0-9]+/wave|outputpwas/[0-9]+/wave|pids/[0-9]+/stream/(shift|value|error)|"
      "scopes/[0-9]+/stream/sample|scopes/[0-9]+/wave|stats/cmdstream/packetslost|"
      "stats/datastream/packetslost)");
  return boost::regex_match(path, pattern);
}

struct ReplyTexts {
  const char* unknown;
  const char* mismatch;
  const char* failed;
};

constexpr ReplyTexts kAsyncTexts{"ASYNC: no request tracking with tag=", "ASYNC: cmd=",
                                 "ASYNC: got error="};
constexpr ReplyTexts kGetTexts{"Get: no request tracking with tag=", "Get: cmd=",
                               "Get: got error="};

// The common steps of both reply checks; the request when the reply
// matched a tracked tag (and before it was removed), else null.
const TrackedRequest* checkReply(const QVAsyncReply& entry, const std::string& eventPath,
                                 const RequestTracker& tracker, const ReplyTexts& texts) {
  // Refers into the tracker, so this reference and the returned pointer hold only until the
  // request is removed.
  const TrackedRequest& request = tracker.find(entry.tag);
  if (request.tag == 0) {
    logging::LogRecord(logging::error) << texts.unknown << entry.tag << ", cmd=" << entry.command
                                       << " on path '" << eventPath << "'.";
    return nullptr;
  }
  // A wrong command is logged but is no miss: the request is still returned, so the caller ends
  // its tracking.
  if (entry.command != request.command) {
    logging::LogRecord(logging::error)
        << texts.mismatch << entry.command << " in reply with tag=" << entry.tag
        << " does not match cmd=" << request.command << " in the request with the same tag";
  }
  if (entry.resultcode != 0) {
    logging::LogRecord(logging::error)
        << texts.failed << entry.resultcode << " reply for request with tag=" << entry.tag
        << ", cmd=" << entry.command << ", path=" << request.path;
  }
  return &request;
}

}  // namespace

void RequestTracker::track(const std::shared_ptr<TimeTracker>& clock, std::uint16_t command,
                           const std::string& path, std::uint32_t tag) {
  clock->update();
  // Requests join at the back with one common timeout, so the front has the earliest deadline;
  // expire relies on that.
  requests_.push_back(TrackedRequest{command, path, tag, Timeout(clock, kReplyTimeout)});
  byTag_.emplace(tag, std::prev(requests_.end()));
}

const TrackedRequest& RequestTracker::find(std::uint32_t tag) const {
  const auto found = byTag_.find(tag);
  return found == byTag_.end() ? empty_ : *found->second;
}

void RequestTracker::remove(std::uint32_t tag) {
  const auto found = byTag_.find(tag);
  if (found == byTag_.end()) {
    return;
  }
  requests_.erase(found->second);
  byTag_.erase(found);
}

void RequestTracker::expire(const std::shared_ptr<TimeTracker>& clock) {
  clock->update();
  while (!requests_.empty()) {
    TrackedRequest& oldest = requests_.front();
    // The first live request ends the scan, as those behind it are newer. With requests tracked at
    // 0 s and 10 s, a call at 65 s drops the first and keeps the second.
    if (!oldest.timeout.isExpired()) {
      return;
    }
    if (oldest.command != kGetAsEventCommand || !isStreamingPath(oldest.path)) {
      logging::LogRecord(logging::error)
          << "ASYNC: no reply for tag=" << oldest.tag << " within timeout=" << kReplyTimeout.count()
          << "s" << ", cmd=" << oldest.command << ", path=" << oldest.path << " - stop tracking";
    }
    // The index may name a newer request with this tag. Say tag 7 is tracked twice, the first is
    // answered and a third follows: the index then names the third and must keep it when the
    // second expires.
    const auto indexed = byTag_.find(oldest.tag);
    if (indexed != byTag_.end() && indexed->second == requests_.begin()) {
      byTag_.erase(indexed);
    }
    requests_.pop_front();
  }
}

std::uint32_t readableAsyncReplyCount(const QVEvent& event) {
  constexpr std::uint32_t kMaxEntries = sizeof(event.data) / sizeof(QVAsyncReply);
  if (event.count > kMaxEntries) {
    logging::LogRecord(logging::error)
        << "Asynchronous reply count " << event.count << " on path '" << eventPath(event)
        << "' exceeds the " << kMaxEntries << " entries an event holds; the rest is not read.";
    return kMaxEntries;
  }
  return event.count;
}

QVAsyncReply asyncReplyAt(const QVEvent& event, std::uint32_t index) {
  QVAsyncReply entry;
  // The caller keeps index below readableAsyncReplyCount. memcpy asks no alignment of the data
  // area.
  std::memcpy(&entry, event.data + std::size_t{index} * sizeof(entry), sizeof(entry));
  return entry;
}

void checkAsyncReply(const QVAsyncReply& entry, const std::string& eventPath,
                     RequestTracker& tracker) {
  if (checkReply(entry, eventPath, tracker, kAsyncTexts) != nullptr) {
    tracker.remove(entry.tag);
  }
}

void checkGetReply(const QVAsyncReply& entry, RequestTracker& tracker,
                   std::set<std::string>& pendingPaths, const std::string& eventPath) {
  const TrackedRequest* request = checkReply(entry, eventPath, tracker, kGetTexts);
  if (request == nullptr) {
    return;
  }
  // Has to come before remove, which destroys the request that owns the path. Without an error the
  // path stays pending.
  if (entry.resultcode != 0) {
    pendingPaths.erase(request->path);
  }
  tracker.remove(entry.tag);
}

void AsyncRepliesHandler::visit(const QVEvent& event) {
  if (event.valueType != QV_VALUE_TYPE_ASYNC_REPLY) {
    return;
  }
  const std::string path = eventPath(event);
  forEachAsyncReply(event, [&](const QVAsyncReply& entry) { checkAsyncReply(entry, path, tracker_); });
}

}  // namespace qvn
