#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qvn/qv_types.h"

namespace qvn {

// One block of a vector transfer as read from an event: the fields of its
// QVVectorData record and a view of its payload inside the event, valid while
// the event lives.
struct VectorBlock {
  std::uint64_t timestamp = 0;
  std::uint32_t sequenceNumber = 0;
  std::uint32_t blockNumber = 0;
  std::uint64_t totalElements = 0;
  std::uint64_t blockOffset = 0;
  std::uint32_t blockElements = 0;
  std::uint8_t flags = 0;
  std::uint8_t vectorElementType = 0;
  std::uint32_t extraHeaderInfo = 0;
  // blockElements elements of vectorElementType; none for an invalid type.
  const std::uint8_t* payload = nullptr;
  std::size_t payloadBytes = 0;
};

// Block `index` of a vector event. Throws QVAPIException naming the event's
// path when the block or its payload would reach past the data area.
VectorBlock readVectorBlock(const QVEvent& event, std::size_t index);

// The event's `count` blocks, all checked as above before any is returned,
// so that a bad event is refused as a whole.
std::vector<VectorBlock> readVectorBlocks(const QVEvent& event);

}  // namespace qvn
