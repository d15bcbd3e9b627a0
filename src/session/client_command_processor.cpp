/*
 * Carries out the poll commands in three layers: PollAndAppend repeats PollToNodeTree steps, and
 * each step issues one PollNodeData, both through the session's processCommand. At the bottom,
 * PollEngine turns events into node data with one processor per path; the step then checks for
 * lost samples and replies and appends the data to the caller's tree. Between recordings the
 * processor remembers sizes and nodes by path, to prepare storage for the next one, and a
 * connection failure that was held back. forgetPaths and reset drop this memory.
 */
#include "session/client_command_processor.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <sstream>
#include <utility>

#include "foundation/exception.hpp"
#include "foundation/time/timeout.hpp"
#include "nodedata/converter_to_qv_node.hpp"
#include "nodedata/event_path.hpp"
#include "nodedata/poll_flags.hpp"
#include "session/client_session.hpp"

namespace qvn::detail {
namespace {

constexpr std::int64_t kNanosPerMilli = 1000000;
// Room given ahead to a node, in samples: twice as many as last time, at
// most this many, so that one large backlog never makes every later poll
// hold a large block.
constexpr std::uint64_t kMostSamplesReserved = std::uint64_t{1} << 20;
// Storage kept from one poll to the next, per node and in all.
constexpr std::uint64_t kMostBytesKeptPerNode = std::uint64_t{64} << 20;
constexpr std::uint64_t kMostBytesKept = std::uint64_t{256} << 20;

// The recording time as nanoseconds; a time that is not a number or too
// large for the clock would make the loop's end undefined.
std::int64_t recordingNanoseconds(double seconds) {
  const double nanoseconds = seconds * 1e9;
  // The negated comparison also rejects NaN, for which every comparison is false. The limit lies
  // just below 2^63, about 9.22e18: 1e10 s gives 1e19 ns and is refused.
  if (!(std::fabs(nanoseconds) < 9.2e18)) {
    std::ostringstream text;
    text << "Recording time '" << seconds << "' s is out of range.";
    BOOST_THROW_EXCEPTION(Exception(text.str()));
  }
  return static_cast<std::int64_t>(nanoseconds);
}

bool isConnectionLoss(const std::exception_ptr& failure) {
  try {
    // Rethrowing lets the catch clauses match by type, including classes derived from the two
    // named ones.
    std::rethrow_exception(failure);
  } catch (const ApiConnectionException&) {
    return true;
  } catch (const QVIOException&) {
    return true;
  } catch (...) {
    return false;
  }
}

bool holdsData(const NodeTree& tree) {
  return std::any_of(tree.begin(), tree.end(),
                     [](const auto& entry) { return !entry.second->allChunksEmpty(); });
}

}  // namespace

std::unique_ptr<NodeData> PollEngine::pollUntilData(std::uint64_t timeoutMs) {
  const std::int64_t start = TimeTracker::steadyNanoseconds();
  // The cap keeps the deadline within 64 bits: 9e12 ms are 9e18 ns, which leaves about 2.2e17 ns,
  // some seven years, for the clock's start value.
  const std::int64_t timeout =
      static_cast<std::int64_t>(std::min<std::uint64_t>(timeoutMs, 9000000000000ULL));
  const std::int64_t deadline = start + timeout * kNanosPerMilli;
  std::int64_t now = start;
  // The first pass runs even with a time-out of 0. Later passes need now <= deadline, so the
  // difference is never negative when cast to unsigned. It is cut to whole milliseconds: 1.9 ms
  // left polls with 1, and under 1 ms polls with 0.
  do {
    const auto remaining = static_cast<std::uint64_t>((deadline - now) / kNanosPerMilli);
    if (std::unique_ptr<NodeData> data = pollOnce(remaining)) {
      return data;
    }
    now = TimeTracker::steadyNanoseconds();
  } while (now <= deadline);
  return nullptr;
}

// Null means either that no event came or that the event gave no data; pollUntilData treats both
// alike and polls on while time is left.
std::unique_ptr<NodeData> PollEngine::pollOnce(std::uint64_t timeoutMs) {
  if (!session_->pollEvent(*event_, timeoutMs)) {
    return nullptr;
  }
  const std::string path = eventPathLowerCase(*event_);
  auto found = processors_.find(path);
  if (found == processors_.end()) {
    // The first event of a path fixes the value type its processor is made for; later events reuse
    // that processor until the path is forgotten.
    found = processors_
                .emplace(path, createQvEventProcessor(path, event_->valueType, false, *session_))
                .first;
  }
  return found->second->process(*event_);
}

ClientCommandProcessor::ClientCommandProcessor(ClientSession& session, RequestTracker& tracker,
                                               std::uint64_t& lastPollEnd,
                                               std::shared_ptr<TimeTracker> clock, QVEvent& event,
                                               std::uint32_t apiLevel,
                                               DeviceTimestampTable& timestamps)
    : session_(&session),
      tracker_(&tracker),
      lastPollEnd_(&lastPollEnd),
      clock_(std::move(clock)),
      apiLevel_(apiLevel),
      timestamps_(&timestamps),
      event_(&event) {}

void ClientCommandProcessor::forgetPaths(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (engine_) {
      engine_->forget(path);
    }
    if (handlers_) {
      handlers_->forget(path);
    }
    // The sizes and nodes go too, or a path that comes back would get storage measured by its
    // earlier data.
    polledSizes_.erase(path);
    lastNodes_.erase(path);
  }
}

void ClientCommandProcessor::reset() {
  engine_.reset();
  handlers_.reset();
  polledSizes_.clear();
  lastNodes_.clear();
  // Without this, a failure from before the reset would be thrown by the next PollAndAppend.
  lostDuringPoll_ = nullptr;
}

void ClientCommandProcessor::visit(PollNodeData& command) {
  if (!engine_) {
    engine_ = std::make_unique<PollEngine>(*session_, *event_);
  }
  command.result = engine_->pollUntilData(command.timeoutMs);
}

void ClientCommandProcessor::visit(PollToNodeTree& command) {
  if (!handlers_) {
    handlers_ = std::make_unique<MissingSampleHandler>();
  }
  PollNodeData poll(command.timeoutMs);
  session_->processCommand(poll);
  std::unique_ptr<NodeData> data = poll.takeNodeData();
  // The command's result stays empty, which tells PollAndAppend that this step brought nothing.
  if (!data) {
    return;
  }
  const ChunkStatus& status = handlers_->process(*data, command.flags);
  if (command.tracker != nullptr) {
    AsyncRepliesHandler replies(*command.tracker);
    data->accept(replies);
  }
  const auto entry = appendToTree(*command.tree, *data, *session_, command.flags,
                                  static_cast<std::int32_t>(apiLevel_), status);
  stampPolledNode(entry.first->first, *entry.first->second, *timestamps_);
  command.result = entry;
}

void ClientCommandProcessor::visit(PollAndAppend& command) {
  // Logged before anything can throw, so a poll that fails on a held-back loss or a bad recording
  // time is in the log as well.
  if (sink_ != nullptr) {
    sink_->consume(BasicApiCommandInfo(LOG_POLL, command.recordingTime, command.timeoutMs));
  }
  if (lostDuringPoll_) {
    // The exchange empties the member first, so one loss is reported once and the call after that
    // polls again.
    std::rethrow_exception(std::exchange(lostDuringPoll_, nullptr));
  }
  // Aligning drops the samples before the newest first sample of the tree: only a caller who asked for
  // ALIGN gives them up.
  const bool aligning = (command.flags & pollflags::ALIGN) != 0;
  bool align = aligning;
  const std::int64_t duration = recordingNanoseconds(command.recordingTime);
  const auto tracker = std::make_shared<TimeTracker>();
  Timeout recording(tracker, std::chrono::nanoseconds(duration));
  do {
    PollToNodeTree step(command.timeoutMs, *command.tree, command.flags, tracker_);
    try {
      session_->processCommand(step);
    } catch (...) {
      // A lost connection must not cost the caller samples already in the tree: they are returned
      // now and the failure is kept for the next call. Other failures, or a loss with no data in
      // the tree, are thrown at once.
      if (!isConnectionLoss(std::current_exception()) || !holdsData(*command.tree)) {
        throw;
      }
      lostDuringPoll_ = std::current_exception();
      break;
    }
    // Only a node created by this step is prepared. After 1000 samples last time it gets room for
    // 2000; after 800000 it gets the limit of 1048576.
    if (step.result && step.result->second) {
      const std::string& path = step.result->first->first;
      QvNode& node = *step.result->first->second;
      reuseLastStorage(path, node);
      const auto size = polledSizes_.find(path);
      if (size != polledSizes_.end()) {
        node.reserveLastChunk(std::min(2 * size->second, kMostSamplesReserved));
      }
    }
    // Once the tree is aligned, further steps leave it alone until a new node appears, whose first
    // sample may again differ from the others. An unsuccessful attempt is repeated after the next
    // step with data.
    if (aligning && step.result && (align || step.result->second)) {
      align = !alignTree(*command.tree);
    }
  } while (!recording.checkExpired());
  // Also reached after a held-back connection loss, but not after a failure thrown on.
  lastNodes_.clear();
  std::uint64_t kept = 0;
  for (const auto& [path, node] : *command.tree) {
    polledSizes_[path] = node->lastChunkSize();
    const std::uint64_t bytes = node->reusableBytes();
    // kept never exceeds the total limit, so the subtraction cannot wrap. With 200 MiB kept, a
    // node of 60 MiB is passed over, while a later one of 50 MiB still fits.
    if (bytes != 0 && bytes <= kMostBytesKeptPerNode && bytes <= kMostBytesKept - kept) {
      lastNodes_.emplace(path, node);
      kept += bytes;
    }
  }
  *lastPollEnd_ = static_cast<std::uint64_t>(tracker->time());
  tracker_->expire(clock_);
}

void ClientCommandProcessor::reuseLastStorage(const std::string& path, QvNode& node) {
  const auto last = lastNodes_.find(path);
  if (last == lastNodes_.end()) {
    return;
  }
  // The entry is removed whether or not its storage can be used, so a donor serves at most once.
  // If the caller still holds the node, its data must stay untouched and the new node starts
  // without it.
  const std::shared_ptr<QvNode> donor = std::move(last->second);
  lastNodes_.erase(last);
  // Held by no one else, so its holder's last use of it happened before.
  if (donor.use_count() == 1) {
    // Reading use_count does not order memory between threads; the fence makes the last holder's
    // accesses visible before the storage is changed.
    std::atomic_thread_fence(std::memory_order_acquire);
    node.reuseStorage(*donor);
  }
}

std::pair<NodeTree::iterator, bool> appendToTree(NodeTree& tree, NodeData& data,
                                                 SessionQueries& session, std::int32_t flags,
                                                 std::int32_t apiLevel,
                                                 const ChunkStatus& status) {
  ConverterToQvNode converter(session, flags, apiLevel, status);
  const auto found = tree.find(data.path());
  if (found != tree.end()) {
    converter.append(data, *found->second);
    // The flag has the meaning it has for emplace below: false for an existing entry, true for a
    // new one.
    return {found, false};
  }
  std::shared_ptr<QvNode> node = converter.convert(data);
  return tree.emplace(data.path(), std::move(node));
}

bool alignTree(NodeTree& tree) {
  std::uint64_t start = 0;
  // The results of this pass are ignored: nodes visited early were handled before start could take
  // account of those after them, so the second pass goes over all of them again.
  for (auto& entry : tree) {
    entry.second->dropSamplesBefore(start);
  }
  bool aligned = true;
  for (auto& entry : tree) {
    // The call stands left of && so that it runs for every node; the other way round, the first
    // failure would skip the rest. An empty tree counts as aligned.
    aligned = entry.second->dropSamplesBefore(start) && aligned;
  }
  return aligned;
}

}  // namespace qvn::detail
