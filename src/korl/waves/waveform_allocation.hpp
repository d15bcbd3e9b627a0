#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "korl/common/device_constants.hpp"

namespace qvn::korl {

// A direct-mapped model of a core's waveform cache: which memory line each
// cache line holds. Address a maps to cache line (a mod size) / lineSize.
class CacheModel {
 public:
  CacheModel(std::uint32_t size, std::uint32_t lineSize, std::uint32_t linesPerWave);

  // Reserves the lines of up to linesPerWave lines of bytes from address;
  // the bytes reserved, 0 when any of those lines is taken or the range
  // would run past the end of the cache (it never wraps).
  std::uint32_t reserve(std::uint32_t address, std::uint32_t bytes);
  std::uint32_t lineOf(std::uint32_t address) const { return address % size_ / lineSize_; }
  // Whether the cache line of address holds the memory line of address.
  bool holdsLineOf(std::uint32_t address) const;
  std::uint32_t freeLines() const { return freeLines_; }

 private:
  std::uint32_t size_;
  std::uint32_t lineSize_;
  std::uint32_t linesPerWave_;
  // Per cache line the address of the memory line it holds; -1 when free.
  std::vector<std::int64_t> lineOwner_;
  std::uint32_t freeLines_;
};

// One placed range of waveform memory, end exclusive.
struct Allocation {
  std::uint32_t begin;
  std::uint32_t end;
  bool inCache;
};

// First-fit placement of waveforms in the memory behind a FIFO cache: the
// candidate ranges are the gaps between earlier allocations and the space
// after the last one (all of [start, end) before the first). Addresses are
// unsigned 32-bit; nothing is placed past 0xFFFFFFFF.
class WaveformAllocator {
 public:
  WaveformAllocator(const DeviceConstants& constants, std::uint32_t start);

  // Inside a memory line that already owns its cache line; no new lines.
  std::optional<Allocation> allocateInCachedLine(std::uint32_t size);
  // With cache lines of its own where free ones are left.
  std::optional<Allocation> allocateWithCacheLines(std::uint32_t size);
  // Never on the cache lines of avoid; not cached.
  std::optional<Allocation> allocateAvoidingLines(std::uint32_t size,
                                                  const std::set<std::uint32_t>& avoid);

  std::uint32_t lineOf(std::uint32_t address) const { return cache_.lineOf(address); }
  const std::vector<Allocation>& allocations() const { return allocations_; }
  std::uint32_t start() const { return start_; }

 private:
  template <class Search>
  std::optional<Allocation> firstFit(Search search);

  std::uint32_t alignment_;
  std::uint32_t lineSize_;
  std::uint32_t linesPerWave_;
  std::uint32_t start_;
  std::uint64_t end_ = 0xFFFFFFFFu;
  CacheModel cache_;
  std::vector<Allocation> allocations_;
};

}  // namespace qvn::korl
