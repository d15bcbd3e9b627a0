#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/time/time_tracker.hpp"
#include "nodedata/chunk_status.hpp"
#include "nodedata/missing_sample_handler.hpp"
#include "nodedata/qv_event_processor.hpp"
#include "session/api_command_info.hpp"
#include "session/client_command.hpp"
#include "session/device_timestamp_table.hpp"
#include "session/request_tracker.hpp"

namespace qvn {

class ClientSession;

namespace detail {

// Polls the session's connection event by event and turns the events into
// node data, with one event processor per path, kept until the path is
// forgotten, so that vector transfers are reassembled across polls.
class PollEngine {
 public:
  PollEngine(ClientSession& session, QVEvent& event) : session_(&session), event_(&event) {}

  // Polls until one event yields node data or the time-out has passed.
  std::unique_ptr<NodeData> pollUntilData(std::uint64_t timeoutMs);
  // One poll; node data, or nothing while nothing came or a transfer waits.
  std::unique_ptr<NodeData> pollOnce(std::uint64_t timeoutMs);
  void forget(const std::string& path) { processors_.erase(path); }

 private:
  ClientSession* session_;
  QVEvent* event_;
  std::map<std::string, std::unique_ptr<QvEventProcessor>> processors_;
};

// Carries out the poll commands of one session; held by the session. Its
// per-path state (event processors, sample-loss state) lasts from poll to
// poll until the path is forgotten or the processor is reset.
class ClientCommandProcessor final : public ClientCommandVisitor {
 public:
  ClientCommandProcessor(ClientSession& session, RequestTracker& tracker,
                         std::uint64_t& lastPollEnd, std::shared_ptr<TimeTracker> clock,
                         QVEvent& event, std::uint32_t apiLevel, DeviceTimestampTable& timestamps);

  void setCommandLogSink(ApiCommandInfoSink* sink) { sink_ = sink; }
  // Paths in lower case.
  void forgetPaths(const std::vector<std::string>& paths);
  void reset();

  void visit(PollNodeData& command) override;
  void visit(PollToNodeTree& command) override;
  void visit(PollAndAppend& command) override;

 private:
  // Gives the node made anew for `path` the storage of the last poll's node.
  void reuseLastStorage(const std::string& path, QvNode& node);

  ClientSession* session_;
  ApiCommandInfoSink* sink_ = nullptr;
  RequestTracker* tracker_;
  std::uint64_t* lastPollEnd_;
  std::shared_ptr<TimeTracker> clock_;
  std::uint32_t apiLevel_;
  DeviceTimestampTable* timestamps_;
  std::unique_ptr<PollEngine> engine_;
  std::unique_ptr<MissingSampleHandler> handlers_;
  // Samples per path at the end of the last poll into a tree: a node that a
  // poll makes again is given room for as many from the start.
  std::map<std::string, std::uint64_t> polledSizes_;
  // The nodes of the last poll into a tree, within a bound of their storage:
  // once their holder has let them go, a node that the next poll makes for
  // the same path takes over their storage.
  std::map<std::string, std::shared_ptr<QvNode>> lastNodes_;
  // The lost connection that ended a poll into a tree after it had received
  // data: that poll hands its data over, the next one raises the loss.
  std::exception_ptr lostDuringPoll_;
  QVEvent* event_;
};

// Appends the data to the tree's node of its path, or makes that node;
// returns the entry and whether it was made.
std::pair<NodeTree::iterator, bool> appendToTree(NodeTree& tree, NodeData& data,
                                                 SessionQueries& session, std::int32_t flags,
                                                 std::int32_t apiLevel, const ChunkStatus& status);
// Drops the samples of the demodulator streams before their common start;
// whether the streams are aligned.
bool alignTree(NodeTree& tree);

}  // namespace detail
}  // namespace qvn
