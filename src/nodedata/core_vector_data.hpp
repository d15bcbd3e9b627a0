#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nodedata/vector_block.hpp"
#include "qvn/qv_types.h"

namespace qvn {

// Version of a device's extra header of a vector.
struct ExtraHeaderVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;

  // (major << 5) | minor, kept to 8 bits.
  std::uint8_t packed() const;
};

// The reassembly state of one vector transfer fed block by block. A block
// that breaks the transfer is logged and refused; the rest of the transfer
// is then refused as skipped, unless the device flags it as failed.
struct VectorTransfer {
  bool complete = false;
  bool inProgress = false;
  std::uint32_t elementType = 0;
  std::uint32_t blocksReceived = 0;
  std::uint64_t elementsReceived = 0;
  std::uint64_t totalElements = 0;
  std::uint32_t sequenceNumber = 0;
  std::uint64_t timestamp = 0;
  std::uint8_t extraHeaderByte = 0;
  ExtraHeaderVersion version;
  std::uint32_t headerBytes = 0;
  std::uint64_t headerBytesPending = 0;
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> rawHeader;

  void reset();
  // True when the block may be taken; otherwise logs why at error severity.
  bool checkBlock(const VectorBlock& block) const;
  void addBlock(const VectorBlock& block);

 private:
  // Why a block after the first does not continue this transfer; empty
  // when it does.
  std::string blockProblem(const VectorBlock& block) const;
};

// One vector value: elements of one type in a byte buffer, a timestamp,
// status flags (bit 1: the transfer failed) and the device's extra header.
// Copies share the data and raw-header buffers; a buffer once handed out is
// never written again, because a finished transfer installs new buffers.
// Every record also carries the reassembly state of the transfer fed into
// it, which copies do not take over.
struct CoreVectorData {
  using Buffer = std::vector<std::uint8_t>;

  CoreVectorData();
  // Records of a copy of the elements, with the matching element type.
  explicit CoreVectorData(const std::vector<std::uint8_t>& elements);
  explicit CoreVectorData(const std::vector<std::uint16_t>& elements);
  explicit CoreVectorData(const std::vector<std::uint32_t>& elements);
  explicit CoreVectorData(const std::vector<std::uint64_t>& elements);
  explicit CoreVectorData(const std::vector<float>& elements);
  explicit CoreVectorData(const std::vector<double>& elements);
  explicit CoreVectorData(const std::vector<std::complex<float>>& elements);
  explicit CoreVectorData(const std::vector<std::complex<double>>& elements);
  // Shares the buffers; the transfer state starts afresh.
  CoreVectorData(const CoreVectorData& other);
  // Shares the buffers and keeps this record's transfer state; a non-empty
  // raw header is then decoded by this record's decodeExtraHeader.
  CoreVectorData& operator=(const CoreVectorData& other);
  virtual ~CoreVectorData();

  // Fills the fields of a derived record from the raw header; nothing here.
  virtual void decodeExtraHeader();

  // The assignment above; always true.
  bool assign(const CoreVectorData& other);
  // Replace the data by new buffers of doubles or complex doubles.
  void assignDouble(const std::vector<double>& values);
  void assignComplexDouble(const std::vector<std::complex<double>>& values);

  // Feeds one block; true when a transfer has just ended and its result
  // (good, or failed with flags 2) now stands in this record.
  bool addTransferBlock(const VectorBlock& block);

  // Elements in the data; 0 without a buffer or for an invalid type.
  std::uint64_t elementCount() const;
  bool transferFailed() const;
  // Not failed and stamped.
  bool isValid() const;
  // The data read as complex doubles (whole 16-byte elements only; none
  // without a data buffer).
  std::pair<const std::complex<double>*, std::size_t> complexSamples() const;
  // The complex elements widened to double (complex float) or copied
  // (complex double); empty for every other element type.
  std::vector<std::complex<double>> toComplexDouble() const;
  const std::shared_ptr<Buffer>& rawHeader() const { return rawHeader_; }
  const ExtraHeaderVersion& rawHeaderVersion() const { return rawHeaderVersion_; }

  std::uint64_t timestamp = 0;
  std::uint8_t flags = 0;
  std::uint32_t elementType = QV_VECTOR_ELEMENT_TYPE_UINT8;
  std::shared_ptr<Buffer> data;
  std::uint8_t extraHeaderByte = 0;

 private:
  void copyValueFrom(const CoreVectorData& other);

  std::shared_ptr<Buffer> rawHeader_;
  ExtraHeaderVersion rawHeaderVersion_;
  VectorTransfer transfer_;
};

// One 32-bit integer per element of `record`'s data read as `elementType`:
// unsigned types zero-extended or cut to their low 32 bits, float and double
// truncated toward zero (NaN 0, beyond the 64-bit range its nearest end) and
// cut, asciiz sign-extended; empty for complex and invalid types and for a
// record without a data buffer.
std::vector<std::int32_t> toIntVector(std::uint32_t elementType, const CoreVectorData& record);

}  // namespace qvn
