#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "korl/asm/play_node.hpp"
#include "korl/common/waveform.hpp"

namespace qvn::korl {

// The compiler's model of a core's waveform cache: which byte ranges hold
// which waveform, which may be overwritten, and where the next one goes.
// Ranges are shared with the load nodes that occupy them and with clones of
// the cache, so a state change made through one holder is seen by all; the
// range lists of clones are separate. A full cache throws CacheException
// "cache memory full" carrying the throwing function ("getBestPosition")
// and leaves the list unchanged. Compile-time bookkeeping of one thread.
class Cache {
 public:
  using Pointer = CachePointer;

  Cache(std::uint32_t size, std::uint32_t granularity, bool direct);

  // A range of bytes for waveform; one that does not fit below (free space /
  // divisor) is split into chunks streamed through a double buffer unless
  // whole is set. A divisor of 0 counts as 1.
  std::shared_ptr<Pointer> allocate(std::shared_ptr<Waveform> waveform, std::uint32_t bytes,
                                    std::uint32_t divisor, bool whole);
  // Marks region as the one now playing: the one playing before is freed
  // (state 1) or kept resident (state 2). Release mode 3 frees region at
  // the next play, any other keeps it.
  void play(const std::shared_ptr<Pointer>& region, std::int32_t releaseMode);
  // Whether a range at region's place holds a waveform of the same name,
  // freed or not.
  bool contains(const std::shared_ptr<Pointer>& region) const;
  // Makes the range that contains() finds resident again.
  void keep(const std::shared_ptr<Pointer>& region);
  std::shared_ptr<Cache> clone() const;

  // An unregistered free range of bytes: appended after the last range, or
  // else the best gap between live ranges (used or locked), or else the
  // space after the last live range.
  std::shared_ptr<Pointer> getBestPosition(std::uint32_t bytes, bool search) const;
  // Registers a range of bytes rounded up to the granularity (twice it for
  // mode 1, a split region) and drops every range it overlaps.
  std::shared_ptr<Pointer> place(std::shared_ptr<Waveform> waveform, std::uint32_t bytes,
                                 std::int32_t mode);

  std::uint32_t size() const { return size_; }
  std::uint32_t granularity() const { return granularity_; }
  bool direct() const { return direct_; }
  // Sorted by position.
  const std::vector<std::shared_ptr<Pointer>>& regions() const { return regions_; }

 private:
  // The best position between live ranges, else the end of the last one.
  std::uint64_t searchGap(std::uint32_t bytes) const;
  std::shared_ptr<Pointer> findSame(const std::shared_ptr<Pointer>& region) const;
  void insert(const std::shared_ptr<Pointer>& region);

  std::uint32_t size_;
  std::uint32_t granularity_;
  bool direct_;
  std::vector<std::shared_ptr<Pointer>> regions_;
};

}  // namespace qvn::korl
