#pragma once

#include <cstdint>
#include <string>

#include "qvn/qv_types.h"

namespace qvn {

// The header of one chunk, shared by std::shared_ptr between the chunk and
// whoever describes it (modules set names, flags and grid settings). Not
// locked: the owner of the node that holds it serialises access.
struct ChunkHeader {
  // Bits of `flags`.
  static constexpr std::uint32_t kFinished = 0x1;
  static constexpr std::uint32_t kHeaderInfo = 0x8;

  // Every field zero and an empty name.
  ChunkHeader() = default;
  // Stamps the wall-clock seconds, both timestamps and flags 0x38.
  ChunkHeader(std::uint64_t timestamp, std::string name);

  bool isFinished() const { return (flags & kFinished) != 0; }
  bool hasHeaderInfo() const { return (flags & kHeaderInfo) != 0; }
  // Sets (on) or clears every bit of mask in `flags`.
  void setFlag(std::uint32_t mask, bool on);
  // Replaces `moduleflags` by value shifted to the lowest bit of mask,
  // masked; a zero mask changes nothing.
  void setModuleFlags(std::uint32_t mask, std::uint32_t value);
  // Fills the C record; the name is cut to 31 bytes and NUL-terminated. The
  // reserved gaps of the record are left as they are.
  void toQVChunkHeader(QVChunkHeader& out) const;

  std::uint64_t systemtime = 0;
  std::uint64_t createdtimestamp = 0;
  std::uint64_t changedtimestamp = 0;
  std::uint32_t flags = 0;
  std::uint32_t moduleflags = 0;
  std::uint64_t chunksizebytes = 0;
  std::string name;
  std::uint32_t status = 0;
  std::uint32_t groupindex = 0;
  std::uint32_t color = 0;
  std::uint32_t activerow = 0;
  std::uint64_t triggernumber = 0;
  std::uint32_t gridrows = 0;
  std::uint32_t gridcols = 0;
  std::uint32_t spare = 0;
  std::uint32_t gridmode = 0;
  std::uint32_t gridoperation = 0;
  std::uint32_t griddirection = 0;
  std::uint32_t gridrepetitions = 0;
  double gridcoldelta = 0.0;
  double gridcoloffset = 0.0;
  double gridrowdelta = 0.0;
  double gridrowoffset = 0.0;
  double bandwidth = 0.0;
  double center = 0.0;
  double nenbw = 0.0;
};

// Sets all 184 bytes of the record to zero.
void clearQVChunkHeader(QVChunkHeader& record);

}  // namespace qvn
