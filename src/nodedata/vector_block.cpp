/*
 * Reads the vector blocks of an event out of its raw data area and checks them against the area's
 * end. Blocks start at multiples of sizeof(QVVectorData), and readVectorBlocks goes through
 * readVectorBlock, so both refuse by the same rule. A VectorBlock copies the header fields but
 * only points at its payload, so the event must outlive it.
 */
#include "nodedata/vector_block.hpp"

#include <cstring>
#include <string>

#include "foundation/exception.hpp"
#include "nodedata/event_path.hpp"
#include "paths/vector_element_type.hpp"

namespace qvn {
namespace {

constexpr std::size_t kPayloadOffset = offsetof(QVVectorData, data);

[[noreturn]] void refuseBlock(const QVEvent& event, std::size_t index, const std::string& what) {
  BOOST_THROW_EXCEPTION(QVAPIException("Vector block '" + std::to_string(index) +
                                       "' of the event from '" + eventPath(event) + "' " + what +
                                       " past the event data area."));
}

}  // namespace

VectorBlock readVectorBlock(const QVEvent& event, std::size_t index) {
  // Solved for index, the bound needs no product that could overflow. Passing it means start +
  // kPayloadOffset <= QV_EVENT_DATA_SIZE, so the header copy stays inside the area and the
  // subtraction in the payload check cannot wrap.
  if (index > (QV_EVENT_DATA_SIZE - kPayloadOffset) / sizeof(QVVectorData)) {
    refuseBlock(event, index, "lies");
  }
  const std::size_t start = index * sizeof(QVVectorData);
  QVVectorData head;
  // memcpy puts no alignment demand on event.data + start; only the fields before data are filled.
  std::memcpy(&head, event.data + start, kPayloadOffset);
  VectorBlock block;
  block.timestamp = head.timestamp;
  block.sequenceNumber = head.sequenceNumber;
  block.blockNumber = head.blockNumber;
  block.totalElements = head.totalElements;
  block.blockOffset = head.blockOffset;
  block.blockElements = head.blockElements;
  block.flags = head.flags;
  block.vectorElementType = head.vectorElementType;
  block.extraHeaderInfo = head.extraHeaderInfo;
  block.payload = event.data + start + kPayloadOffset;
  block.payloadBytes = elementTypeSize(head.vectorElementType) * head.blockElements;
  if (block.payloadBytes > QV_EVENT_DATA_SIZE - start - kPayloadOffset) {
    refuseBlock(event, index, "announces a payload of '" + std::to_string(block.payloadBytes) +
                                  "' bytes that reaches");
  }
  return block;
}

std::vector<VectorBlock> readVectorBlocks(const QVEvent& event) {
  std::vector<VectorBlock> blocks;
  // Keeps count - 1 from wrapping at zero.
  if (event.count > 0) {
    // The last block is checked first: a count beyond the area costs no allocation.
    readVectorBlock(event, event.count - 1);
    blocks.reserve(event.count);
  }
  for (std::uint32_t i = 0; i < event.count; ++i) {
    blocks.push_back(readVectorBlock(event, i));
  }
  return blocks;
}

}  // namespace qvn
