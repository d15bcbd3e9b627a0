#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "nodedata/chunk_status.hpp"
#include "nodedata/node_data.hpp"
#include "nodedata/qv_node.hpp"
#include "nodedata/session_queries.hpp"

namespace qvn {

// Turns one piece of received data into a new node, or appends it to the
// node the tree already holds for its path. Made for one NodeData; the
// session and the status (the path's sample-loss status from the
// missing-sample handler) must outlive it.
class ConverterToQvNode {
 public:
  ConverterToQvNode(SessionQueries& session, std::int32_t flags, std::int32_t apiLevel,
                    const ChunkStatus& status);

  // A node of the data's value type with one chunk holding the data, the
  // data's path and its time base, and the chunk settings from the poll
  // flags; streamed PID and boxcar samples are marked equisampled. Vector
  // data and samples take the status into the chunk; events append
  // themselves (with their own sample-loss handling).
  std::unique_ptr<QvNode> convert(NodeData& data);
  // The same appended to the last chunk of `node`, whose path, time base and
  // settings stay. Throws QVAPIException when `node` holds another value type
  // or no chunk.
  void append(NodeData& data, QvNode& node);

 private:
  SessionQueries* session_;
  std::int32_t flags_;
  std::int32_t apiLevel_;
  const ChunkStatus* status_;
};

// Picks, for the kind of data visited, how to make its node and how to
// append the data to a node. Lives for one conversion.
class ConverterToQvNodeHelper : public NodeDataVisitor {
 public:
  ConverterToQvNodeHelper(std::int32_t apiLevel, const ChunkStatus& status);

  void visit(std::vector<WmbDemodulatorVectorData>& data) override;
  void visit(std::vector<WmbScopeVectorData>& data) override;
  void visit(std::vector<WmbResultLoggerVectorData>& data) override;
  void visit(std::vector<WmbWaveformVectorData>& data) override;
  void visit(std::vector<CoreVectorData>& data) override;
  void visit(std::vector<CoreDemodSample>& data) override;
  void visit(const QVEvent& event) override;

  // An empty node of T, and an appender that takes the elements over now.
  template <class T>
  void makeConverter(std::vector<T>& data, bool timestamped);

  std::function<std::unique_ptr<QvNode>()> factory;
  std::function<void(QvNode&)> appender;

 private:
  std::int32_t apiLevel_;
  const ChunkStatus* status_;
};

}  // namespace qvn
