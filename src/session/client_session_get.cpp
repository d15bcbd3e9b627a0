// Reads of whole branches and of single samples.

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/find.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/time/timeout.hpp"
#include "nodedata/event_path.hpp"
#include "nodedata/make_empty_node.hpp"
#include "paths/path_helpers.hpp"
#include "session/client_session.hpp"
#include "session/read_processing.hpp"

namespace qvn {
namespace {

// Added to the caller's flags for every listing that getByPolling makes.
constexpr std::uint32_t kListLeaves = 0x7;
// The one bit of the caller's flags that a get by polling keeps on a KRT server.
constexpr std::uint32_t kSettingsOnly = 0x8;
// Requests sent before the first look at what arrived.
constexpr std::size_t kRequestsBeforePolling = 10;

// Nodes that a KRT-family server cannot answer as values.
bool isKrtExcluded(const std::string& path) {
  static const std::array<const char*, 5> kExcluded{"scopes/0/wave", "status/echowrite",
                                                    "cpus/0/output", "/qv/trees",
                                                    "/qv/mds/groups/0/keepalive"};
  // The texts are matched anywhere in the path, whatever the device in front of them, and in lower
  // case only; getByPolling therefore lowers its leaves before it filters them.
  return std::any_of(kExcluded.begin(), kExcluded.end(), [&](const char* text) {
    return path.find(text) != std::string::npos;
  });
}

// Makes one node per run of events of one path.
class NodeRunCollector final : public NodeDataVisitor {
 public:
  NodeRunCollector(ClientSession& session, int apiLevel,
                   std::vector<std::unique_ptr<QvNode>>& nodes)
      : session_(session), apiLevel_(apiLevel), nodes_(nodes) {}

  void visit(const QVEvent& event) override {
    const std::string path = eventPathLowerCase(event);
    // Only the directly preceding path counts: events for a, a, b, a make three nodes, for a, b
    // and a. The empty test covers the first event, which has no predecessor. A node's type comes
    // from the first event of its run.
    if (nodes_.empty() || path != lastPath_) {
      std::unique_ptr<QvNode> node = makeEmptyNodeWithChunk(event.valueType, apiLevel_);
      node->setPath(path);
      node->setTimeBase(session_.getTimeBase(path));
      nodes_.push_back(std::move(node));
      lastPath_ = path;
    }
    nodes_.back()->appendData(event);
  }

 private:
  ClientSession& session_;
  int apiLevel_;
  std::vector<std::unique_ptr<QvNode>>& nodes_;
  std::string lastPath_;
};

}  // namespace

std::vector<std::unique_ptr<QvNode>> ClientSession::get(const NodePaths& paths,
                                                        std::uint32_t flags) {
  // Recorded before the flags are masked below, so the log shows what the caller asked for.
  record(GenericApiCommandInfo<std::uint32_t>(LOG_GET, paths.str(), flags));
  if (connection_->hasHighLevelGetSupport()) {
    return getFromNodes(paths, flags);
  }
  if (connection_->isKrtServer()) {
    flags &= kSettingsOnly;
  }
  return getByPolling(paths, flags);
}

std::vector<std::unique_ptr<QvNode>> ClientSession::getFromNodes(const NodePaths& paths,
                                                                 std::uint32_t flags) {
  std::vector<std::unique_ptr<QvNode>> nodes;
  NodeRunCollector collector(*this, static_cast<int>(apiLevel_), nodes);
  for (const std::unique_ptr<LazyNodeEvent>& lazy : connection_->getNodes(paths, flags)) {
    // One lazy event can hold several events and is decoded at least once. The collector lives
    // across the whole loop, so a run of one path may continue from one lazy event into the next.
    do {
      lazy->decode(collector);
    } while (lazy->hasMore());
  }
  // A separate pass, because a node can still grow until its run has ended; stamping and
  // processing need the complete data.
  for (const std::unique_ptr<QvNode>& node : nodes) {
    stampReadNode(node->path(), *node, deviceTimestamps_, false);
    applyReadProcessing(*this, *node);
  }
  return nodes;
}

namespace {

// The working state of one get by polling.
class PolledGet {
 public:
  PolledGet(ClientSession& session, int apiLevel, DeviceTimestampTable& timestamps)
      : session_(session), apiLevel_(apiLevel), timestamps_(timestamps) {}

  void request(const std::string& path, std::uint32_t tag, bool accepted,
               const std::shared_ptr<TimeTracker>& clock) {
    if (accepted) {
      tracker_.track(clock, RequestTracker::kGetAsEventCommand, path, tag);
    }
    // Awaited even when the request was not accepted: the path then stays pending until a value
    // arrives or the time-out names it in the warning. Only accepted requests are tracked, as only
    // they can be expected to be acknowledged.
    pending_.insert(path);
  }

  // Values and acknowledgements arrive as separate events, so having all values is not enough: the
  // wait goes on while tracked requests are still open.
  bool waiting() const { return !pending_.empty() || tracker_.size() != 0; }
  const std::set<std::string>& pending() const { return pending_; }

  void dispatch(const QVEvent& event) {
    // A reply event holds acknowledgements and no value, so it never makes a node; each entry is
    // checked against the tracked requests and the pending paths.
    if (event.valueType == QV_VALUE_TYPE_ASYNC_REPLY) {
      const std::string path = eventPath(event);
      forEachAsyncReply(event, [&](const QVAsyncReply& entry) {
        checkGetReply(entry, tracker_, pending_, path);
      });
      return;
    }
    const std::string path = eventPathLowerCase(event);
    // Drops events of nodes that were not asked for, such as those of a running subscription, and
    // further values of a path that already has its answer: the first value wins.
    if (pending_.count(path) == 0) {
      return;
    }
    const bool vector = event.valueType == QV_VALUE_TYPE_VECTOR_DATA;
    const auto stored = nodes_.find(path);
    // A further frame of a vector goes on with the stored node, which is moved out of the map here
    // and put back at the end; any other event starts a new node.
    std::unique_ptr<QvNode> node = vector && stored != nodes_.end()
                                       ? std::move(stored->second)
                                       : makeEmptyNode(event.valueType, apiLevel_);
    node->ensureChunkCount(1);
    node->setTimeBase(session_.getTimeBase(path));
    node->appendData(event);
    // Values without time stamps of their own take the device's current one from the session's
    // table.
    if (!node->isTimestamped()) {
      node->setLastTimestamp(timestamps_.currentTimestamp(path));
    }
    // A plain value is complete with its first event. A vector whose chunks are all still empty
    // stays pending, so that its next frame passes the check above and reaches the same node.
    if (!vector || !node->allChunksEmpty()) {
      pending_.erase(path);
    }
    nodes_[path] = std::move(node);
  }

  // The nodes in the order of the leaves, each once.
  std::vector<std::unique_ptr<QvNode>> take(const std::vector<std::string>& leaves) {
    std::vector<std::unique_ptr<QvNode>> result;
    for (const std::string& leaf : leaves) {
      const auto found = nodes_.find(leaf);
      // The pointer is null once a node has been handed out, so a leaf that was listed twice
      // yields its node only at its first place.
      if (found != nodes_.end() && found->second) {
        result.push_back(std::move(found->second));
      }
    }
    return result;
  }

 private:
  ClientSession& session_;
  int apiLevel_;
  DeviceTimestampTable& timestamps_;
  RequestTracker tracker_;
  std::set<std::string> pending_;
  std::map<std::string, std::unique_ptr<QvNode>> nodes_;
};

}  // namespace

std::vector<std::unique_ptr<QvNode>> ClientSession::getByPolling(const NodePaths& paths,
                                                                 std::uint32_t flags) {
  std::vector<std::string> leaves;
  for (const std::string& piece : splitList(paths.str())) {
    for (std::string& leaf : connection_->listNodes(NodePaths(piece), flags | kListLeaves)) {
      // Events are looked up by lower-case path, so a leaf kept in another case would never be
      // matched and would wait until the time-out.
      boost::algorithm::to_lower(leaf);
      leaves.push_back(std::move(leaf));
    }
  }
  if (connection_->isKrtServer()) {
    leaves.erase(std::remove_if(leaves.begin(), leaves.end(), isKrtExcluded), leaves.end());
  }
  PolledGet get(*this, static_cast<int>(apiLevel_), deviceTimestamps_);
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    const std::uint32_t tag = nextTag();
    const bool accepted = connection_->asyncGetValueAsPollData(NodePath(leaves[i]), tag);
    get.request(leaves[i], tag, accepted, timeTracker_);
    // From the eleventh request on, each request is followed by one poll that does not wait, so
    // that arriving values do not pile up while a long list is still being sent: 25 leaves give 15
    // such polls.
    if (i >= kRequestsBeforePolling) {
      connection_->poll(*eventBuffer_, std::chrono::milliseconds(0));
      if (eventHasData(*eventBuffer_)) {
        get.dispatch(*eventBuffer_);
      }
    }
  }
  // A clock of its own, started after the last request, so the time spent on sending does not
  // count against the limits. It is advanced once per round at the end of the loop.
  const auto clock = std::make_shared<TimeTracker>();
  Timeout overall(clock, getLimits_.overall);
  Timeout idle(clock, getLimits_.idle);
  bool timedOut = false;
  while (get.waiting()) {
    if (overall.isExpired() || idle.isExpired()) {
      timedOut = true;
      break;
    }
    connection_->poll(*eventBuffer_, getLimits_.waitStep);
    if (eventHasData(*eventBuffer_)) {
      // Any event with data restarts the idle limit, even one that dispatch then ignores. With the
      // default limits the loop gives up after 10 seconds of silence or 60 seconds in all.
      idle.restart();
      get.dispatch(*eventBuffer_);
    }
    clock->update();
  }
  // The time can also run out while only acknowledgements are open; all values are there then, and
  // no warning is due.
  if (timedOut && !get.pending().empty()) {
    std::ostringstream text;
    text << "Unable to get node(s):";
    for (const std::string& path : get.pending()) {
      text << "\n" << path;
    }
    logging::LogRecord(logging::warning) << text.str();
  }
  // Brings the nodes from the order of arrival back into the order of the listing.
  std::vector<std::unique_ptr<QvNode>> result = get.take(leaves);
  for (const std::unique_ptr<QvNode>& node : result) {
    applyReadProcessing(*this, *node);
  }
  return result;
}

const QVEvent& ClientSession::readSample(const NodePath& path, std::uint16_t valueType,
                                         std::size_t size) {
  // Zeroed first because the buffer still holds the last event: fields that the connection leaves
  // unwritten then read as 0 and not as old data.
  std::memset(eventBuffer_->data, 0, size);
  connection_->getSample(path, eventBuffer_->data, size, valueType);
  // The connection is given only the raw data area, so type and count are set here to make the
  // buffer a valid event of one sample. The reference returned is to the shared buffer, which the
  // next poll or read overwrites; the callers build their sample from it at once.
  eventBuffer_->valueType = valueType;
  eventBuffer_->count = 1;
  return *eventBuffer_;
}

CoreDemodSample ClientSession::getSample(const NodePath& path) {
  record(BasicApiCommandInfo(LOG_GET_DEMOD, path.str()));
  // The search ignores case and needs both slashes: "/DEV1234/DEMODS/0/SAMPLE" passes, a path that
  // ends in "/demods" does not.
  if (boost::algorithm::ifind_first(path.str(), "/demods/").empty()) {
    BOOST_THROW_EXCEPTION(QVAPIException("getSample is only supported for demod samples."));
  }
  return CoreDemodSample(readSample(path, QV_VALUE_TYPE_DEMOD_SAMPLE, sizeof(QVDemodSample)), 0);
}

CoreAuxInSample ClientSession::getAuxInSample(const NodePath& path) {
  record(BasicApiCommandInfo(LOG_GET_AUXIN, path.str()));
  // Unlike getSample, this and getDIOSample do not check the path themselves; it goes to the
  // connection as given.
  return CoreAuxInSample(readSample(path, QV_VALUE_TYPE_AUXIN_SAMPLE, sizeof(QVAuxInSample)), 0);
}

CoreDioSample ClientSession::getDIOSample(const NodePath& path) {
  record(BasicApiCommandInfo(LOG_GET_DIO, path.str()));
  return CoreDioSample(readSample(path, QV_VALUE_TYPE_DIO_SAMPLE, sizeof(QVDIOSample)), 0);
}

}  // namespace qvn
