#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "nodedata/node_data.hpp"
#include "nodedata/qv_node.hpp"

// The poll commands that a client session's command processor carries out;
// modules issue them on their own sessions through processCommand.

namespace qvn {

class RequestTracker;

// Node data of a poll keyed by lower-case path, owned by the caller.
using NodeTree = std::map<std::string, std::shared_ptr<QvNode>>;

namespace detail {
class ClientCommandVisitor;
}  // namespace detail

class ClientCommand {
 public:
  virtual ~ClientCommand() = default;
  virtual void accept(detail::ClientCommandVisitor& visitor) = 0;

 protected:
  ClientCommand() = default;
  ClientCommand(const ClientCommand&) = default;
  ClientCommand& operator=(const ClientCommand&) = default;
};

// Polls until one event yields node data or the time-out passes.
class PollNodeData final : public ClientCommand {
 public:
  explicit PollNodeData(std::uint64_t timeoutMs) : timeoutMs(timeoutMs) {}
  void accept(detail::ClientCommandVisitor& visitor) override;
  // The result, moved out; empty when nothing came.
  std::unique_ptr<NodeData> takeNodeData() { return std::move(result); }

  std::uint64_t timeoutMs;
  std::unique_ptr<NodeData> result;
};

// One PollNodeData, then sample-loss handling, reply checks and the append
// to the tree; result tells the entry that received data and whether this
// step created it.
class PollToNodeTree final : public ClientCommand {
 public:
  PollToNodeTree(std::uint64_t timeoutMs, NodeTree& tree, std::int32_t flags,
                 RequestTracker* tracker)
      : timeoutMs(timeoutMs), tree(&tree), flags(flags), tracker(tracker) {}
  void accept(detail::ClientCommandVisitor& visitor) override;

  std::uint64_t timeoutMs;
  NodeTree* tree;
  std::int32_t flags;
  RequestTracker* tracker;
  std::optional<std::pair<NodeTree::iterator, bool>> result;
};

// PollToNodeTree steps until the recording time has passed (at least one).
class PollAndAppend final : public ClientCommand {
 public:
  PollAndAppend(double recordingTime, std::uint64_t timeoutMs, NodeTree& tree, std::int32_t flags)
      : recordingTime(recordingTime), timeoutMs(timeoutMs), tree(&tree), flags(flags) {}
  void accept(detail::ClientCommandVisitor& visitor) override;

  double recordingTime;
  std::uint64_t timeoutMs;
  NodeTree* tree;
  std::int32_t flags;
};

namespace detail {

class ClientCommandVisitor {
 public:
  virtual void visit(PollNodeData& command) = 0;
  virtual void visit(PollToNodeTree& command) = 0;
  virtual void visit(PollAndAppend& command) = 0;

 protected:
  ClientCommandVisitor() = default;
  ClientCommandVisitor(const ClientCommandVisitor&) = default;
  ClientCommandVisitor& operator=(const ClientCommandVisitor&) = default;
  ~ClientCommandVisitor() = default;
};

}  // namespace detail

inline void PollNodeData::accept(detail::ClientCommandVisitor& visitor) { visitor.visit(*this); }
inline void PollToNodeTree::accept(detail::ClientCommandVisitor& visitor) { visitor.visit(*this); }
inline void PollAndAppend::accept(detail::ClientCommandVisitor& visitor) { visitor.visit(*this); }

}  // namespace qvn
