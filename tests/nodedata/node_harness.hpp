#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nodedata/chunk_header.hpp"
#include "nodedata/chunk_status.hpp"
#include "nodedata/qv_node.hpp"

namespace qvn::test {

// One chunk as a test sees it: status, header and the ids of its samples
// (a sample's id is its timestamp, or for byte arrays its text).
struct ChunkView {
  ChunkStatus status;
  std::shared_ptr<ChunkHeader> header;
  std::vector<std::string> samples;
};

// A node of one value type, driven and inspected without knowing the type,
// so that the checks run for every value type from one compiled body.
class NodeHarness {
 public:
  virtual ~NodeHarness() = default;
  QvNode& node() { return *node_; }
  std::shared_ptr<QvNode> shared() { return node_; }

  virtual std::vector<ChunkView> view() const = 0;
  // The live status of chunk `index`, to set a case up.
  virtual ChunkStatus& status(std::size_t index) = 0;
  // Appends a chunk of `samples` samples (ids firstId, firstId + 1, ...).
  virtual void addChunk(std::size_t samples, std::uint64_t created, std::uint64_t firstId = 100) = 0;
  // Appends a chunk holding samples with these ids, in order.
  virtual void addChunkOf(const std::vector<std::uint64_t>& ids, std::uint64_t created = 0) = 0;
  // Puts the first chunk object at the back of the list once more.
  virtual void repeatFirstChunk() = 0;
  virtual std::string lastSample() const = 0;
  virtual void setLastSample(std::uint64_t id) = 0;

 protected:
  std::shared_ptr<QvNode> node_;
};

// What a test needs to know of one value type.
struct ValueType {
  const char* name;
  int visitorSlot;
  bool samplesStamped;
  bool headerStamped;
  bool scalar;
  std::string defaultSampleId;
  // Form E.
  std::unique_ptr<NodeHarness> (*makeEmpty)(bool timestamped);
  // Form C from a chunk with these samples, status and header; the source's
  // header is returned in `sourceHeader`.
  std::unique_ptr<NodeHarness> (*makeCopy)(bool timestamped, const ChunkView& source,
                                           std::shared_ptr<ChunkHeader>& sourceHeader);
  // Form V with the sample of this id.
  std::unique_ptr<NodeHarness> (*makeWithValue)(bool timestamped, std::uint64_t id);
  // A harness over an existing node of this type (a clone, a piece); null
  // when the node is of another type.
  std::unique_ptr<NodeHarness> (*adopt)(std::shared_ptr<QvNode> node);
};

// The 23 value types in their fixed order.
const std::vector<ValueType>& allValueTypes();

}  // namespace qvn::test
