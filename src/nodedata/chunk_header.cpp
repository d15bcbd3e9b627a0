/*
 * Stamps chunk headers with the system clock, edits their two flag words and copies them into the
 * C record. The flag setters differ: one merges bits into the present word, the other builds the
 * whole word anew. A caller that wants zeros in the record's gaps clears the record before
 * exporting into it.
 */
#include "nodedata/chunk_header.hpp"

#include <chrono>
#include <cstring>
#include <utility>

namespace qvn {
namespace {

// Contains kHeaderInfo (0x8) but not kFinished (0x1), so a newly stamped header has header info
// and is unfinished.
constexpr std::uint32_t kStampedFlags = 0x38;

std::uint64_t wallClockSeconds() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

ChunkHeader::ChunkHeader(std::uint64_t timestamp, std::string name)
    : systemtime(wallClockSeconds()),
      createdtimestamp(timestamp),
      changedtimestamp(timestamp),
      flags(kStampedFlags),
      name(std::move(name)) {}

void ChunkHeader::setFlag(std::uint32_t mask, bool on) {
  flags = on ? (flags | mask) : (flags & ~mask);
}

void ChunkHeader::setModuleFlags(std::uint32_t mask, std::uint32_t value) {
  // __builtin_ctz has no defined result for zero.
  if (mask == 0) {
    return;
  }
  const int lowest = __builtin_ctz(mask);
  // With mask 0xF0, value 0x5 gives 0x50 and value 0x1F gives 0xF0; module flags set earlier
  // outside the mask are lost.
  moduleflags = (value << lowest) & mask;
}

void ChunkHeader::toQVChunkHeader(QVChunkHeader& out) const {
  out.systemtime = systemtime;
  out.createdtimestamp = createdtimestamp;
  out.changedtimestamp = changedtimestamp;
  out.flags = flags;
  out.moduleflags = moduleflags;
  out.status = status;
  out.chunksizebytes = chunksizebytes;
  out.triggernumber = triggernumber;
  // Stops at the first NUL inside the name; zeroing the rest then leaves nothing of an earlier
  // name in the record.
  const std::size_t length = strnlen(name.c_str(), sizeof(out.name) - 1);
  std::memcpy(out.name, name.data(), length);
  std::memset(out.name + length, 0, sizeof(out.name) - length);
  out.groupindex = groupindex;
  out.color = color;
  out.activerow = activerow;
  out.gridrows = gridrows;
  out.gridcols = gridcols;
  out.gridmode = gridmode;
  out.gridoperation = gridoperation;
  out.griddirection = griddirection;
  out.gridrepetitions = gridrepetitions;
  out.gridcoldelta = gridcoldelta;
  out.gridcoloffset = gridcoloffset;
  out.gridrowdelta = gridrowdelta;
  out.gridrowoffset = gridrowoffset;
  out.bandwidth = bandwidth;
  out.center = center;
  out.nenbw = nenbw;
}

void clearQVChunkHeader(QVChunkHeader& record) { std::memset(&record, 0, sizeof(record)); }

}  // namespace qvn
