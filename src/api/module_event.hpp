#pragma once

#include <cstdint>
#include <string>

#include "nodedata/core_node_visitor.hpp"
#include "nodedata/path_node_map.hpp"
#include "qvn/qv_types.h"

namespace qvn {

struct ChunkHeader;
class PointerRepository;

// Copies one chunk of a module's current result node into a QVModuleEvent:
// the head, the chunk's header and the payload of the node's value type.
// The event comes from the module's repository: a null slot gets a new
// block, a block of the repository that is large enough is overwritten in
// place, a smaller one is freed and replaced (the slot then holds the new
// address; it holds null when the replacement could not be allocated).
//
// Failures: a node without chunks, a chunk index at or past the node's chunk
// count, a series of more than 2^32 - 1 samples or a single-record chunk not
// holding exactly one record throw ApiCommandException before the event is
// touched; so do sweeper waves of WMB demodulator data (QVAPIException). A
// scope wave of an unknown sample format throws ApiCommandException after the
// head is written. An event the repository does not hold throws
// std::bad_alloc ("bad allocation") and stays untouched; running out of
// memory throws std::bad_alloc.
//
// Vector and WMB vector nodes are not converted: the slot and its event stay
// as they were. Made on the stack for one call, on the caller's thread; owns
// nothing. The node is read without a lock.
class CoreNodeToQVModuleEventVisitor final : public CoreNodeVisitor {
 public:
  CoreNodeToQVModuleEventVisitor(const PathNodeMap::value_type& entry, std::uint64_t chunkIndex,
                                 QVModuleEvent** eventSlot, PointerRepository& repository);

  void visit(qvData<CoreTriggerSample>& node) override;
  void visit(qvData<CoreCounterSample>& node) override;
  void visit(qvData<CoreImpedanceSample>& node) override;
  void visit(qvData<CoreAsyncReply>& node) override;
  void visit(qvData<CoreAdvisorWave>& node) override;
  void visit(qvData<CoreSpectrumWave>& node) override;
  void visit(qvData<CoreSweeperWave>& node) override;
  void visit(qvData<CoreTreeChange>& node) override;
  void visit(qvData<CoreScopeWave>& node) override;
  void visit(qvData<CorePwaWave>& node) override;
  void visit(qvData<CoreComplex>& node) override;
  void visit(qvData<CoreDouble>& node) override;
  void visit(qvData<CoreDioSample>& node) override;
  void visit(qvData<CoreAuxInSample>& node) override;
  void visit(qvData<CoreDemodSample>& node) override;
  void visit(qvData<std::uint64_t>& node) override;
  void visit(qvData<CoreInteger>& node) override;
  void visit(qvData<std::string>& node) override;
  void visit(qvData<CoreString>& node) override;
  void visit(QvNodeNone& node) override;

 private:
  template <class Record, class T, class Fill>
  void copySeries(qvData<T>& node, std::uint32_t valueType, Fill fill);
  void copyText(const ChunkHeader& header, bool stamped, std::uint64_t timestamp,
                const std::string& text);
  void copyEmpty();
  // Makes the slot hold a prepared event of at least payloadSize payload
  // bytes: head, path and header filled, valueType and count 0.
  QVModuleEvent& updateEventSize(std::uint64_t payloadSize, const ChunkHeader& header);
  QVModuleEvent& initialiseBlock(void* block, std::uint64_t size);

  const PathNodeMap::value_type& entry_;
  std::uint64_t chunkIndex_;
  QVModuleEvent** eventSlot_;
  PointerRepository& repository_;
};

// Visits the entry's node with CoreNodeToQVModuleEventVisitor.
void copyChunkToModuleEvent(const PathNodeMap::value_type& entry, std::uint64_t chunkIndex,
                            QVModuleEvent** eventSlot, PointerRepository& repository);

}  // namespace qvn
