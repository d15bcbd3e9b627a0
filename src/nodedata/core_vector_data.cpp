/*
 * Holds typed vector data as raw bytes and assembles it from transfers that arrive in blocks.
 * VectorTransfer checks the blocks' order and consistency and collects header and data bytes; when
 * it reports completion, CoreVectorData takes the bytes over into new shared buffers. Copies of a
 * record share these buffers, so a change of contents must install a new buffer rather than write
 * into the old one. The conversions read elements by a type code, since the buffer itself does not
 * know its type.
 */
#include "nodedata/core_vector_data.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "foundation/logging/log_record.hpp"
#include "foundation/time/time_utils.hpp"
#include "paths/vector_element_type.hpp"

namespace qvn {
namespace {

// Tested in the flags of incoming blocks and set in the record's own flags when a transfer fails.
constexpr std::uint8_t kTransferFailed = 2;

// Memory reserved at the start of a transfer is bounded by one event's data
// area, so that an announced total alone never allocates much.
constexpr std::uint64_t kMaxReservedBytes = QV_EVENT_DATA_SIZE;

template <class Element>
std::shared_ptr<CoreVectorData::Buffer> bufferOf(const std::vector<Element>& elements) {
  auto buffer = std::make_shared<CoreVectorData::Buffer>(elements.size() * sizeof(Element));
  // data() of an empty vector may be null, which memcpy must not be given.
  if (!elements.empty()) {
    std::memcpy(buffer->data(), elements.data(), buffer->size());
  }
  return buffer;
}

template <class Element>
Element elementAt(const CoreVectorData::Buffer& bytes, std::size_t index) {
  Element element;
  // Copying avoids alignment and aliasing demands on the byte buffer.
  std::memcpy(&element, bytes.data() + index * sizeof(Element), sizeof(Element));
  return element;
}

template <class Element, class Convert>
std::vector<std::int32_t> convertElements(const CoreVectorData::Buffer& bytes, Convert convert) {
  // Rounds down, so trailing bytes that do not fill an element are ignored: 10 bytes hold two
  // 4-byte elements.
  std::vector<std::int32_t> values(bytes.size() / sizeof(Element));
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = static_cast<std::int32_t>(convert(elementAt<Element>(bytes, i)));
  }
  return values;
}

// Low 32 bits, as the two's complement reading of them.
std::int32_t low32(std::uint64_t value) {
  // For example, 0xFFFFFFFF becomes -1 and 0x100000005 becomes 5.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

std::int32_t truncatedLow32(double value) {
  // Truncation comes first, then the cut to 32 bits: -2.7 gives -2, and 4294967301.7 gives 5
  // rather than the largest int32.
  return low32(static_cast<std::uint64_t>(truncateToInt64(value)));
}

using std::to_string;

// Why a first block cannot start a transfer; empty when it can.
std::string firstBlockProblem(const VectorBlock& block) {
  if ((block.flags & kTransferFailed) != 0) {
    return "transfer from device failed with flags " + to_string(block.flags);
  }
  if (block.blockOffset != 0) {
    return "invalid block offset " + to_string(block.blockOffset) + " for the first block";
  }
  // A size of zero marks an unknown type and must be refused before the division below.
  const std::size_t size = elementTypeSize(block.vectorElementType);
  if (size == 0) {
    return "invalid vector element type " + to_string(block.vectorElementType);
  }
  // Ensures that size x totalElements fits 64 bits, which the header check here and the
  // reservation in addBlock rely on.
  if (block.totalElements > std::numeric_limits<std::uint64_t>::max() / size) {
    return "invalid total elements " + to_string(block.totalElements);
  }
  // The low 16 bits give the extra header's length in 4-byte units, so 3 means 12 bytes. The
  // header is part of the announced total and cannot exceed it.
  const std::uint64_t headerBytes = 4ULL * (block.extraHeaderInfo & 0xFFFFU);
  if (headerBytes > size * block.totalElements) {
    return "extra header of " + to_string(headerBytes) + " bytes exceeds the " +
           to_string(size * block.totalElements) + " bytes of the transfer";
  }
  return {};
}

}  // namespace

std::uint8_t ExtraHeaderVersion::packed() const {
  // Major takes the upper 3 bits and minor the lower 5: version 1.2 packs to 0x22.
  return static_cast<std::uint8_t>((major << 5) | minor);
}

void VectorTransfer::reset() { *this = VectorTransfer(); }

bool VectorTransfer::checkBlock(const VectorBlock& block) const {
  // Block 0 starts a new transfer, even while another is running, so it is checked on its own and
  // not against the collected state.
  const std::string problem = block.blockNumber == 0 ? firstBlockProblem(block) : blockProblem(block);
  if (problem.empty()) {
    return true;
  }
  logging::LogRecord(logging::error) << "Vector transfer: " << problem;
  return false;
}

std::string VectorTransfer::blockProblem(const VectorBlock& block) const {
  // After an error, later blocks are refused until a new block 0 arrives.
  if (!inProgress) {
    return "skipped block " + to_string(block.blockNumber) + " due to previous errors";
  }
  if (block.sequenceNumber != sequenceNumber) {
    return "sequence number has changed during transfer: " + to_string(sequenceNumber) + "->" +
           to_string(block.sequenceNumber);
  }
  if (block.vectorElementType != elementType) {
    return "element type has changed during transfer: " + to_string(elementType) + "->" +
           to_string(block.vectorElementType);
  }
  // Blocks are numbered from 0, so the count received so far is also the number expected next.
  if (block.blockNumber != blocksReceived) {
    return "lost block(s) " + to_string(blocksReceived) + " - " + to_string(block.blockNumber - 1);
  }
  if (block.blockOffset != elementsReceived) {
    return "block offset inconsistency " + to_string(elementsReceived) +
           " != " + to_string(block.blockOffset);
  }
  if (block.totalElements != totalElements) {
    return "total elements inconsistency " + to_string(totalElements) +
           " != " + to_string(block.totalElements);
  }
  return {};
}

void VectorTransfer::addBlock(const VectorBlock& block) {
  if (block.blockNumber == 0) {
    // Set before the check, so that a transfer refused at its first block still reports its own
    // time.
    timestamp = block.timestamp;
  }
  if (!checkBlock(block)) {
    // Complete without inProgress is how addTransferBlock recognises a failed transfer. Other
    // errors leave complete unset, so the record is not touched.
    if ((block.flags & kTransferFailed) != 0) {
      complete = true;
    }
    inProgress = false;
    return;
  }
  if (block.blockNumber == 0) {
    elementType = block.vectorElementType;
    // For 0x01220003 this gives header byte 1, version 1.2 and a 12-byte extra header.
    extraHeaderByte = static_cast<std::uint8_t>(block.extraHeaderInfo >> 24);
    version = {(block.extraHeaderInfo >> 21) & 0x7U, (block.extraHeaderInfo >> 16) & 0x1FU, 0};
    headerBytes = 4U * (block.extraHeaderInfo & 0xFFFFU);
    headerBytesPending = headerBytes;
    sequenceNumber = block.sequenceNumber;
    blocksReceived = 0;
    elementsReceived = 0;
    totalElements = block.totalElements;
    data.clear();
    rawHeader.clear();
    // Cannot wrap, since firstBlockProblem has checked that the header fits the total.
    const std::uint64_t dataBytes = elementTypeSize(elementType) * totalElements - headerBytes;
    data.reserve(static_cast<std::size_t>(std::min(dataBytes, kMaxReservedBytes)));
    rawHeader.reserve(headerBytes);
    inProgress = true;
  }
  // Comparing with the remainder avoids overflow in a sum; elementsReceived never exceeds
  // totalElements, so the subtraction cannot wrap.
  if (block.blockElements > totalElements - elementsReceived) {
    logging::LogRecord(logging::error)
        << "Vector transfer: received " << elementsReceived + block.blockElements
        << " elements, > " << totalElements << " expected total elements";
    inProgress = false;
    return;
  }
  // The extra header may span blocks. With 12 bytes pending, an 8-byte payload goes wholly to the
  // header; of a following 100 bytes, 4 finish the header and 96 are data.
  const std::size_t headerPart =
      static_cast<std::size_t>(std::min<std::uint64_t>(block.payloadBytes, headerBytesPending));
  rawHeader.insert(rawHeader.end(), block.payload, block.payload + headerPart);
  headerBytesPending -= headerPart;
  data.insert(data.end(), block.payload + headerPart, block.payload + block.payloadBytes);
  ++blocksReceived;
  elementsReceived += block.blockElements;
  // Also true at once for a block 0 that announces zero elements.
  if (elementsReceived >= totalElements) {
    complete = true;
  }
}

CoreVectorData::CoreVectorData()
    : data(std::make_shared<Buffer>()), rawHeader_(std::make_shared<Buffer>()) {}

CoreVectorData::CoreVectorData(const std::vector<std::uint8_t>& elements)
    : elementType(QV_VECTOR_ELEMENT_TYPE_UINT8),
      data(bufferOf(elements)),
      rawHeader_(std::make_shared<Buffer>()) {}

CoreVectorData::CoreVectorData(const std::vector<std::uint16_t>& elements)
    : elementType(QV_VECTOR_ELEMENT_TYPE_UINT16),
      data(bufferOf(elements)),
      rawHeader_(std::make_shared<Buffer>()) {}

CoreVectorData::CoreVectorData(const std::vector<std::uint32_t>& elements)
    : elementType(QV_VECTOR_ELEMENT_TYPE_UINT32),
      data(bufferOf(elements)),
      rawHeader_(std::make_shared<Buffer>()) {}

CoreVectorData::CoreVectorData(const std::vector<std::uint64_t>& elements)
    : elementType(QV_VECTOR_ELEMENT_TYPE_UINT64),
      data(bufferOf(elements)),
      rawHeader_(std::make_shared<Buffer>()) {}

CoreVectorData::CoreVectorData(const std::vector<float>& elements)
    : elementType(QV_VECTOR_ELEMENT_TYPE_FLOAT),
      data(bufferOf(elements)),
      rawHeader_(std::make_shared<Buffer>()) {}

CoreVectorData::CoreVectorData(const std::vector<double>& elements)
    : elementType(QV_VECTOR_ELEMENT_TYPE_DOUBLE),
      data(bufferOf(elements)),
      rawHeader_(std::make_shared<Buffer>()) {}

CoreVectorData::CoreVectorData(const std::vector<std::complex<float>>& elements)
    : elementType(QV_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT),
      data(bufferOf(elements)),
      rawHeader_(std::make_shared<Buffer>()) {}

CoreVectorData::CoreVectorData(const std::vector<std::complex<double>>& elements)
    : elementType(QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE),
      data(bufferOf(elements)),
      rawHeader_(std::make_shared<Buffer>()) {}

CoreVectorData::CoreVectorData(const CoreVectorData& other) { copyValueFrom(other); }

CoreVectorData& CoreVectorData::operator=(const CoreVectorData& other) {
  copyValueFrom(other);
  // The raw header now shared with the other record is decoded again, so what is derived from it
  // follows the new value.
  if (!rawHeader_->empty()) {
    decodeExtraHeader();
  }
  return *this;
}

CoreVectorData::~CoreVectorData() = default;

// Does nothing here. It is called after an assignment that brings a raw header and after a good
// transfer, once the new raw header is in place.
void CoreVectorData::decodeExtraHeader() {}

bool CoreVectorData::assign(const CoreVectorData& other) {
  *this = other;
  return true;
}

void CoreVectorData::assignDouble(const std::vector<double>& values) {
  elementType = QV_VECTOR_ELEMENT_TYPE_DOUBLE;
  // A new buffer, so records sharing the old one keep their values. Timestamp, flags and extra
  // header stay as they are.
  data = bufferOf(values);
}

void CoreVectorData::assignComplexDouble(const std::vector<std::complex<double>>& values) {
  elementType = QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE;
  data = bufferOf(values);
}

// Returns true when a transfer has ended, whether well or badly; the caller tells the two apart by
// transferFailed. False means that more blocks are needed or that the block was refused.
bool CoreVectorData::addTransferBlock(const VectorBlock& block) {
  transfer_.addBlock(block);
  if (!transfer_.complete) {
    return false;
  }
  // Must be read before the state is reset for the next transfer.
  const bool good = transfer_.inProgress;
  transfer_.complete = false;
  transfer_.inProgress = false;
  if (good) {
    extraHeaderByte = transfer_.extraHeaderByte;
    rawHeaderVersion_ = transfer_.version;
    // New buffer objects: copies handed out earlier keep what they hold.
    data = std::make_shared<Buffer>(std::move(transfer_.data));
    rawHeader_ = std::make_shared<Buffer>(std::move(transfer_.rawHeader));
    // A moved-from vector has no specified contents, so it is emptied explicitly.
    transfer_.data.clear();
    transfer_.rawHeader.clear();
    flags = 0;
    decodeExtraHeader();
  } else {
    // Data and raw header keep their earlier contents; the flag marks the record as failed.
    flags = kTransferFailed;
  }
  timestamp = transfer_.timestamp;
  elementType = transfer_.elementType;
  return true;
}

std::uint64_t CoreVectorData::elementCount() const {
  const std::size_t size = elementTypeSize(elementType);
  // Counts whole elements, so 20 bytes of an 8-byte type give 2. A missing buffer or unknown type
  // gives 0.
  return data && size != 0 ? data->size() / size : 0;
}

bool CoreVectorData::transferFailed() const { return (flags & kTransferFailed) != 0; }

bool CoreVectorData::isValid() const { return !transferFailed() && timestamp != 0; }

std::pair<const std::complex<double>*, std::size_t> CoreVectorData::complexSamples() const {
  if (!data) {
    return {nullptr, 0};
  }
  // Reads the bytes as complex doubles without checking elementType, which is up to the caller.
  // The pointer holds as long as the buffer lives.
  return {reinterpret_cast<const std::complex<double>*>(data->data()),
          data->size() / sizeof(std::complex<double>)};
}

std::vector<std::complex<double>> CoreVectorData::toComplexDouble() const {
  if (!data) {
    return {};
  }
  if (elementType == QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE) {
    const auto [values, count] = complexSamples();
    return {values, values + count};
  }
  // Types other than the two complex ones yield an empty vector rather than an error.
  if (elementType != QV_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT) {
    return {};
  }
  std::vector<std::complex<double>> widened(data->size() / sizeof(std::complex<float>));
  for (std::size_t i = 0; i < widened.size(); ++i) {
    std::complex<float> value;
    std::memcpy(&value, data->data() + i * sizeof(value), sizeof(value));
    widened[i] = value;
  }
  return widened;
}

// Shares the buffers instead of copying bytes. The transfer state is left out, so a copy does not
// continue the source's unfinished transfer.
void CoreVectorData::copyValueFrom(const CoreVectorData& other) {
  timestamp = other.timestamp;
  flags = other.flags;
  elementType = other.elementType;
  data = other.data;
  rawHeader_ = other.rawHeader_;
  extraHeaderByte = other.extraHeaderByte;
  rawHeaderVersion_ = other.rawHeaderVersion_;
}

std::vector<std::int32_t> toIntVector(std::uint32_t elementType, const CoreVectorData& record) {
  if (!record.data) {
    return {};
  }
  const CoreVectorData::Buffer& bytes = *record.data;
  // The elementType argument decides how the bytes are read; the record's own type is not
  // consulted.
  switch (elementType) {
    case QV_VECTOR_ELEMENT_TYPE_UINT8:
      return convertElements<std::uint8_t>(bytes, [](std::uint8_t v) { return v; });
    case QV_VECTOR_ELEMENT_TYPE_UINT16:
      return convertElements<std::uint16_t>(bytes, [](std::uint16_t v) { return v; });
    case QV_VECTOR_ELEMENT_TYPE_UINT32:
    case QV_VECTOR_ELEMENT_TYPE_UINT64:
      return elementType == QV_VECTOR_ELEMENT_TYPE_UINT32
                 ? convertElements<std::uint32_t>(bytes, low32)
                 : convertElements<std::uint64_t>(bytes, low32);
    case QV_VECTOR_ELEMENT_TYPE_FLOAT:
      return convertElements<float>(bytes, truncatedLow32);
    case QV_VECTOR_ELEMENT_TYPE_DOUBLE:
      return convertElements<double>(bytes, truncatedLow32);
    case QV_VECTOR_ELEMENT_TYPE_ASCIIZ:
      // Read as signed bytes, so 200 becomes -56 here but stays 200 as UINT8.
      return convertElements<std::int8_t>(bytes, [](std::int8_t v) { return v; });
    // Types not listed, such as the complex ones, give an empty vector.
    default:
      return {};
  }
}

}  // namespace qvn
