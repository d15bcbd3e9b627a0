/*
 * Places waveforms in a byte-range model of the cache and tracks which ranges may be overwritten.
 * An allocation decides between one whole range and a split double buffer, rounds the size, looks
 * for a position, and only then registers the range, dropping what it overlaps. A range's state
 * decides whether its space counts as occupied, and playing moves ranges between states. The
 * position search relies on the list staying sorted and free of overlaps, which insertion
 * maintains.
 */
#include "korl/backend/cache.hpp"

#include <algorithm>
#include <limits>

#include <boost/throw_exception.hpp>

#include "korl/common/compiler_exceptions.hpp"
#include "korl/common/error_messages.hpp"

namespace qvn::korl {
namespace {

constexpr int kCacheFull = 21;
constexpr int kPlayNull = 22;
// States used here: 0 is taken but idle, 1 is playing and freed at the next play, 2 is playing and
// kept, 3 is free.
constexpr std::int32_t kFree = 3;

bool isLocked(const CachePointer& region) {
  return region.waveform && region.waveform->skipCachePlacement;
}

// A locked waveform is loaded once and played again later: its range stays
// taken even after a play freed it, or the next load would overwrite it and
// the later plays would play that load's waveform instead.
bool isTaken(const CachePointer& region) { return region.state != kFree || isLocked(region); }

// Widened to 64 bits so that a range near the top of the 32-bit space doesn't wrap to a small end.
std::uint64_t endOf(const CachePointer& region) {
  return std::uint64_t{region.position} + region.size;
}

[[noreturn]] void throwCacheFull() {
  BOOST_THROW_EXCEPTION(CacheException(ErrorMessages::get(kCacheFull)));
}

}  // namespace

Cache::Cache(std::uint32_t size, std::uint32_t granularity, bool direct)
    : size_(size), granularity_(granularity), direct_(direct) {}

std::shared_ptr<Cache::Pointer> Cache::allocate(std::shared_ptr<Waveform> waveform,
                                                std::uint32_t bytes, std::uint32_t divisor,
                                                bool whole) {
  std::uint64_t used = 0;
  for (const auto& region : regions_) {
    if (isTaken(*region)) used += region->size;
  }
  // Clamped because the subtraction would wrap if the taken ranges add up to more than the cache.
  const std::uint32_t freeBytes = used >= size_ ? 0 : size_ - static_cast<std::uint32_t>(used);
  const std::uint32_t share = freeBytes / std::max<std::uint32_t>(divisor, 1);
  if (whole || bytes < share) return place(std::move(waveform), bytes, 0);

  // Each divisor below stands for a size no split can be made of: a cache
  // that small is as full as one without room.
  const std::uint32_t halfCache = size_ / 2;
  if (share == 0 || halfCache == 0) throwCacheFull();
  // With an empty cache of 1024 bytes, granularity 32 and divisor 1, 4000 bytes give max(4, 7) = 7
  // pieces of 571 bytes. Placing rounds that to 576, so each half holds 288 and the count is 4000
  // / 288 + 1 = 14.
  const std::uint32_t pieces = std::max(bytes / share + 1, bytes / halfCache);
  const std::uint32_t unit = std::max<std::uint32_t>(2 * granularity_, 1);
  const std::uint64_t chunk = bytes / pieces;
  // Repeats the rounding that place() will do, since a half of zero bytes would be a division by
  // zero in the count below.
  if ((chunk + unit - 1) / unit * unit / 2 == 0) throwCacheFull();

  std::shared_ptr<Pointer> region = place(std::move(waveform), bytes / pieces, 1);
  const std::uint32_t half = region->size / 2;
  // Clears the address bits in which the two halves' starts differ, so either start ANDed with the
  // mask gives the same value. For position 0 and half 288 both give 0.
  region->mask = ~(region->position ^ (region->position + half));
  region->count = bytes / half + 1;
  return region;
}

std::shared_ptr<Cache::Pointer> Cache::place(std::shared_ptr<Waveform> waveform,
                                             std::uint32_t bytes, std::int32_t mode) {
  // Twice the granularity keeps each half of a split region on a granularity boundary: with
  // granularity 32, 130 bytes become 160 whole but 192 split. The lower bound of 1 avoids dividing
  // by zero.
  const std::uint64_t unit =
      std::max<std::uint64_t>(mode == 1 ? 2 * std::uint64_t{granularity_} : granularity_, 1);
  const std::uint64_t rounded = (bytes + unit - 1) / unit * unit;
  if (rounded > std::numeric_limits<std::uint32_t>::max()) throwCacheFull();
  // Can throw, so it runs before anything is registered.
  std::shared_ptr<Pointer> region = getBestPosition(static_cast<std::uint32_t>(rounded), false);
  region->state = 0;
  region->waveform = std::move(waveform);
  insert(region);
  return region;
}

std::shared_ptr<Cache::Pointer> Cache::getBestPosition(std::uint32_t bytes, bool search) const {
  auto region = std::make_shared<Pointer>();
  region->size = bytes;
  if (direct_ || regions_.empty()) return region;
  // The list is sorted without overlaps, so its last range also has the highest end. Appending
  // there leaves freed ranges listed, where findSame() can still match them.
  const std::uint64_t lastEnd = endOf(*regions_.back());
  if (!search && lastEnd + bytes <= size_) {
    region->position = static_cast<std::uint32_t>(lastEnd);
    return region;
  }
  const std::uint64_t position = searchGap(bytes);
  if (position + bytes > size_) {
    // Thrown in this body because BOOST_THROW_EXCEPTION records the enclosing function, which
    // callers see in the exception.
    BOOST_THROW_EXCEPTION(CacheException(ErrorMessages::get(kCacheFull)));
  }
  region->position = static_cast<std::uint32_t>(position);
  return region;
}

// Free ranges are skipped, so their space merges into the surrounding gap. An exact fit wins at
// once, otherwise the smallest larger gap: with 100-200 and 300-600 open, 80 bytes go to 100 and
// 250 bytes to 300. The result may not fit; getBestPosition() checks that.
std::uint64_t Cache::searchGap(std::uint32_t bytes) const {
  std::uint64_t prevEnd = 0;
  // The cache size doubles as the mark for "no gap found".
  std::uint64_t best = size_;
  std::uint64_t bestGap = size_;
  for (const auto& range : regions_) {
    if (!isTaken(*range)) continue;
    const std::uint64_t gap = range->position > prevEnd ? range->position - prevEnd : 0;
    if (gap == bytes) return prevEnd;
    if (gap > bytes && gap < bestGap) {
      best = prevEnd;
      bestGap = gap;
    }
    prevEnd = std::max(prevEnd, endOf(*range));
  }
  // Only now is the space after the last live range taken.
  return best == size_ ? prevEnd : best;
}

void Cache::insert(const std::shared_ptr<Pointer>& region) {
  const std::uint64_t start = region->position;
  const std::uint64_t end = endOf(*region);
  regions_.erase(std::remove_if(regions_.begin(), regions_.end(),
                                [&](const std::shared_ptr<Pointer>& range) {
                                  // Ranges that merely touch the new one stay.
                                  return range->position < start ? endOf(*range) > start
                                                                 : range->position < end;
                                }),
                 regions_.end());
  auto after = std::upper_bound(
      regions_.begin(), regions_.end(), region->position,
      [](std::uint32_t position, const std::shared_ptr<Pointer>& range) {
        return position < range->position;
      });
  regions_.insert(after, region);
}

void Cache::play(const std::shared_ptr<Pointer>& region, std::int32_t releaseMode) {
  if (!region) BOOST_THROW_EXCEPTION(CacheException(ErrorMessages::get(kPlayNull)));
  auto playing = std::find_if(regions_.begin(), regions_.end(), [](const auto& range) {
    return range->state == 1 || range->state == 2;
  });
  // Retiring comes before marking, so replaying the same range ends with it playing; the other
  // order would retire it again immediately.
  if (playing != regions_.end()) (*playing)->state = (*playing)->state == 1 ? kFree : 0;
  // Matched by place and size, not by pointer. Without a match nothing is marked, though the
  // previous range is already retired.
  auto same = std::find_if(regions_.begin(), regions_.end(), [&](const auto& range) {
    return range->position == region->position && range->size == region->size;
  });
  if (same != regions_.end()) (*same)->state = releaseMode == 3 ? 1 : 2;
}

// The name check tells a surviving waveform from another one since placed on the same bytes. The
// state is ignored, and a region without a waveform matches nothing.
std::shared_ptr<Cache::Pointer> Cache::findSame(const std::shared_ptr<Pointer>& region) const {
  if (!region || !region->waveform) return nullptr;
  for (const auto& range : regions_) {
    if (range->position == region->position && range->size == region->size && range->waveform &&
        range->waveform->name == region->waveform->name) {
      return range;
    }
  }
  return nullptr;
}

bool Cache::contains(const std::shared_ptr<Pointer>& region) const {
  return findSame(region) != nullptr;
}

void Cache::keep(const std::shared_ptr<Pointer>& region) {
  // A playing range also drops to 0, so the next play no longer frees it.
  if (auto range = findSame(region)) range->state = 0;
}

std::shared_ptr<Cache> Cache::clone() const {
  auto copy = std::make_shared<Cache>(size_, granularity_, direct_);
  // Copies the pointers, not the ranges: a placement in the clone can drop a range there that the
  // original still lists.
  copy->regions_ = regions_;
  return copy;
}

}  // namespace qvn::korl
