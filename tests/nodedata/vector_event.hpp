#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "nodedata/event_builder.hpp"
#include "paths/vector_element_type.hpp"
#include "qvn/qv_types.h"

namespace qvn::test {

// One block of a vector transfer as a test writes it into an event.
struct BlockShape {
  std::vector<std::uint8_t> payload;  // extra header first, in a first block
  std::uint64_t total = 0;            // elements of the transfer; 0: this block's
  std::uint32_t blockNumber = 0;
  std::uint64_t offset = 0;
  std::uint32_t headerWords = 0;
  std::uint32_t headerMinor = 0;
  std::uint32_t headerMajor = 0;
  std::uint8_t type = QV_VECTOR_ELEMENT_TYPE_UINT32;
  std::uint32_t sequence = 1;
  std::uint64_t timestamp = 1000;
};

// An event of `valueType` holding the blocks one after the other (a payload
// longer than 8 bytes runs into the next block's place: only for the last).
inline EventBuilder vectorEvent(std::uint32_t valueType, const std::string& path,
                                const std::vector<BlockShape>& blocks) {
  EventBuilder builder(valueType, path);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const BlockShape& b = blocks[i];
    const auto elements =
        static_cast<std::uint32_t>(b.payload.size() / elementTypeSize(b.type));
    QVVectorData head{};
    head.timestamp = b.timestamp;
    head.sequenceNumber = b.sequence;
    head.blockNumber = b.blockNumber;
    head.totalElements = b.total == 0 ? elements : b.total;
    head.blockOffset = b.offset;
    head.blockElements = elements;
    head.vectorElementType = b.type;
    head.extraHeaderInfo = b.headerWords | (b.headerMinor << 16) | (b.headerMajor << 21);
    builder.put(i, head);
    builder.putBytes(i * sizeof(QVVectorData) + offsetof(QVVectorData, data), b.payload.data(),
                     b.payload.size());
  }
  return builder;
}

// Little-endian bytes of the values, one after the other.
template <class T>
std::vector<std::uint8_t> bytesOf(const std::vector<T>& values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// A WMB demodulator extra header of version 0.1 (12 words) with a first
// timestamp, a spacing and a scaling.
inline std::vector<std::uint8_t> demodulatorHeader(std::uint64_t timestamp, std::uint32_t dt,
                                                   double scaling) {
  std::vector<std::uint8_t> header(48);
  std::memcpy(header.data(), &timestamp, 8);
  std::memcpy(header.data() + 8, &dt, 4);
  std::memcpy(header.data() + 32, &scaling, 8);
  return header;
}

}  // namespace qvn::test
