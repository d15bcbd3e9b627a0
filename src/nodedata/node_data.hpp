#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nodedata/core_vector_data.hpp"
#include "nodedata/sample_records.hpp"
#include "nodedata/wmb_vector_data.hpp"
#include "qvn/qv_types.h"

// Received data of one node path, as the per-path event processors hand them
// to the node tree: reassembled vectors, decoded records or samples, or a
// received event as it stands. Owned through std::unique_ptr and passed on by
// moving; used by the one thread that polls.

namespace qvn {

// Double dispatch over the kinds of NodeData. The vectors are handed over
// for the visitor to take their elements; an operation that a visitor does
// not override does nothing. Not owned through this interface, so its
// destructor is not virtual.
class NodeDataVisitor {
 public:
  virtual void visit(std::vector<WmbDemodulatorVectorData>&) {}
  virtual void visit(std::vector<WmbScopeVectorData>&) {}
  virtual void visit(std::vector<WmbResultLoggerVectorData>&) {}
  virtual void visit(std::vector<WmbWaveformVectorData>&) {}
  virtual void visit(std::vector<CoreVectorData>&) {}
  virtual void visit(std::vector<CoreDemodSample>&) {}
  virtual void visit(const QVEvent&) {}

 protected:
  NodeDataVisitor() = default;
  NodeDataVisitor(const NodeDataVisitor&) = default;
  NodeDataVisitor& operator=(const NodeDataVisitor&) = default;
  ~NodeDataVisitor() = default;
};

class NodeData {
 public:
  virtual ~NodeData() = default;
  NodeData(const NodeData&) = delete;
  NodeData& operator=(const NodeData&) = delete;

  // Calls the visitor's operation for this kind of data.
  virtual void accept(NodeDataVisitor& visitor) = 0;
  // The node path, lower case.
  const std::string& path() const { return path_; }

 protected:
  explicit NodeData(std::string path) : path_(std::move(path)) {}

 private:
  std::string path_;
};

// Records of one type; a visitor may leave `data` empty.
template <class T>
class NodeDataHolder : public NodeData {
 public:
  NodeDataHolder(std::string path, std::vector<T> data)
      : NodeData(std::move(path)), data(std::move(data)) {}

  void accept(NodeDataVisitor& visitor) override { visitor.visit(data); }

  std::vector<T> data;
};

// A received event, neither owned nor copied: valid only until the event
// buffer is polled into again. Its path is the event's, in lower case.
class QvEventHolder : public NodeData {
 public:
  explicit QvEventHolder(const QVEvent& event);

  void accept(NodeDataVisitor& visitor) override { visitor.visit(*event_); }

 private:
  const QVEvent* event_;
};

}  // namespace qvn
