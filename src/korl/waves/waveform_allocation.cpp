/*
 * Places waveforms in a 32-bit memory and models which of them hold lines of the waveform cache.
 * Without a FIFO, waveforms are packed one after another, the directory size follows from their
 * count, and a second pass moves them behind it and reserves cache lines at the final addresses.
 * With a FIFO, sizes assigned beforehand drive a first-fit search: fixed waveforms go first, and
 * the others can fall back to uncached places off the fixed lines. Both ways leave currentAddress_
 * at the end of what was placed.
 */
#include "korl/waves/waveform_allocation.hpp"

#include <algorithm>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "korl/common/compiler_exceptions.hpp"
#include "korl/common/error_messages.hpp"
#include "korl/waves/wavetable.hpp"

namespace qvn::korl {
namespace {

constexpr std::uint64_t kAddressLimit = 0x100000000ull;

// Works for any step, not just powers of two: 100 with step 64 gives 163 / 64 * 64 = 128, and 128
// stays 128. A step of 0 leaves the value alone.
std::uint64_t roundUp(std::uint64_t value, std::uint64_t step) {
  return step == 0 ? value : (value + step - 1) / step * step;
}

// The waveform's bytes rounded up to 64; refused when they do not fit 32
// bits (the size then reads as the largest one).
std::uint64_t allocationBytes(const Waveform& waveform) {
  const std::uint32_t bytes = waveform.sizeInBytes();
  if (bytes == 0xFFFFFFFFu) {
    throw WavetableException(waveformTooLongText(waveform.name, waveform.signal.length));
  }
  return roundUp(bytes, 64);
}

void checkMarked(const Waveform& waveform) {
  if (!waveform.markedForLoad) {
    throw WavetableException(ErrorMessages::format(243, waveform.name));
  }
}

// Addresses are 32 bits: a waveform whose end would pass 4 GiB would wrap
// onto low addresses and overlap others.
void checkAddress(const Waveform& waveform, std::uint64_t address, std::uint64_t bytes) {
  // The end is exclusive, so 64 bytes at 0xFFFFFFC0 end exactly on the limit and are accepted.
  if (address + bytes > kAddressLimit) {
    std::ostringstream text;
    text << "waveform '" << waveform.name << "' of '" << bytes << "' bytes at address '0x"
         << std::hex << address << "' would pass the end of the 32-bit waveform memory";
    throw WavetableException(text.str());
  }
}

// One width serves all channels, so their bits are combined first. A combined value of 2 needs two
// bits although bit 0 is clear.
int markerBitLength(const Signal& signal) {
  std::uint8_t bits = 0;
  for (const std::uint8_t b : signal.channelMarkerBits) {
    bits |= b & 3;
  }
  return bits >= 2 ? 2 : bits;
}

}  // namespace

// Sizes of 0 become 1 so that no division is by zero. A cache smaller than one line has no lines,
// and every reservation then fails.
CacheModel::CacheModel(std::uint32_t size, std::uint32_t lineSize, std::uint32_t linesPerWave)
    : size_(std::max<std::uint32_t>(size, 1)),
      lineSize_(std::max<std::uint32_t>(lineSize, 1)),
      linesPerWave_(linesPerWave),
      lineOwner_(size_ / lineSize_, -1),
      freeLines_(size_ / lineSize_) {}

std::uint32_t CacheModel::reserve(std::uint32_t address, std::uint32_t bytes) {
  if (bytes == 0) {
    return 0;
  }
  const std::uint64_t n = std::min<std::uint64_t>(bytes, std::uint64_t{lineSize_} * linesPerWave_);
  const std::uint64_t offset = address % size_;
  if (offset + n > size_) {
    return 0;
  }
  const std::uint64_t first = offset / lineSize_;
  const std::uint64_t last = (offset + n - 1) / lineSize_;
  // All lines are checked before the first is claimed, so a refusal leaves the model unchanged.
  // The bound matters when the size is no multiple of the line size: the bytes left over have no
  // entry.
  for (std::uint64_t line = first; line <= last; ++line) {
    if (line >= lineOwner_.size() || lineOwner_[line] != -1) {
      return 0;
    }
  }
  const std::int64_t owner = address / lineSize_ * std::int64_t{lineSize_};
  for (std::uint64_t line = first; line <= last; ++line) {
    lineOwner_[line] = owner + static_cast<std::int64_t>((line - first) * lineSize_);
  }
  const auto reserved = static_cast<std::uint32_t>(last - first + 1);
  freeLines_ -= std::min(freeLines_, reserved);
  return static_cast<std::uint32_t>(n);
}

bool CacheModel::holdsLineOf(std::uint32_t address) const {
  const std::uint32_t line = lineOf(address);
  return line < lineOwner_.size() &&
         lineOwner_[line] == static_cast<std::int64_t>(address / lineSize_) * lineSize_;
}

WaveformAllocator::WaveformAllocator(const DeviceConstants& constants, std::uint32_t start)
    : alignment_(std::max<std::uint32_t>(constants.waveAlignment, 1)),
      lineSize_(std::max<std::uint32_t>(constants.fifoBlockBytes, 1)),
      linesPerWave_(constants.fifoSizedBlockCount),
      start_(start),
      cache_(constants.cacheSizeBytes, constants.fifoBlockBytes, constants.fifoSizedBlockCount) {}

// Needs allocations_ sorted by begin, which the insertion below preserves. Ranges are tried in
// ascending order, and the first result is recorded at once, since its search may already have
// reserved cache lines. Space between start_ and the first allocation is not offered again.
template <class Search>
std::optional<Allocation> WaveformAllocator::firstFit(Search search) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  if (allocations_.empty()) {
    ranges.emplace_back(start_, end_);
  } else {
    for (std::size_t k = 1; k < allocations_.size(); ++k) {
      ranges.emplace_back(allocations_[k - 1].end, allocations_[k].begin);
    }
    ranges.emplace_back(allocations_.back().end, end_);
  }
  for (const auto& [a, b] : ranges) {
    if (const auto found = search(a, b)) {
      const auto at = std::upper_bound(
          allocations_.begin(), allocations_.end(), found->begin,
          [](std::uint32_t begin, const Allocation& other) { return begin < other.begin; });
      allocations_.insert(at, *found);
      return found;
    }
  }
  return std::nullopt;
}

std::optional<Allocation> WaveformAllocator::allocateInCachedLine(std::uint32_t size) {
  return firstFit([&](std::uint64_t a, std::uint64_t b) -> std::optional<Allocation> {
    const std::uint64_t p = roundUp(a, alignment_);
    const std::uint64_t lineEnd = p / lineSize_ * lineSize_ + lineSize_;
    if (p >= b || b - p < size || p + size > lineEnd ||
        !cache_.holdsLineOf(static_cast<std::uint32_t>(p))) {
      return std::nullopt;
    }
    return Allocation{static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(p + size), false};
  });
}

std::optional<Allocation> WaveformAllocator::allocateWithCacheLines(std::uint32_t size) {
  // A waveform longer than a line begins its search on a multiple of linesPerWave_ lines, then
  // advances by single lines: with 64-byte lines, four per wave and a = 300, 200 bytes are tried
  // at 512, 576, 640.
  const std::uint64_t step = std::uint64_t{lineSize_} * (size > lineSize_ ? linesPerWave_ : 1);
  return firstFit([&](std::uint64_t a, std::uint64_t b) -> std::optional<Allocation> {
    for (std::uint64_t p = roundUp(a, step); p >= a && p < b; p += lineSize_) {
      if (b - p < size) {
        return std::nullopt;
      }
      const auto begin = static_cast<std::uint32_t>(p);
      const auto end = static_cast<std::uint32_t>(p + size);
      // With the cache full, the first place that fits is taken uncached. While free lines remain,
      // a place is accepted only if its reservation succeeds, so this may fail although memory is
      // left.
      if (cache_.freeLines() == 0) {
        return Allocation{begin, end, false};
      }
      if (cache_.reserve(begin, size) != 0) {
        return Allocation{begin, end, true};
      }
      if (b - p < lineSize_) {
        return std::nullopt;
      }
    }
    return std::nullopt;
  });
}

std::optional<Allocation> WaveformAllocator::allocateAvoidingLines(
    std::uint32_t size, const std::set<std::uint32_t>& avoid) {
  return firstFit([&](std::uint64_t a, std::uint64_t b) -> std::optional<Allocation> {
    for (std::uint64_t p = roundUp(a, lineSize_); p >= a && p < b; p += lineSize_) {
      if (b - p < size) {
        return std::nullopt;
      }
      bool clear = true;
      for (std::uint64_t k = 0; k < linesPerWave_ && p + k * lineSize_ < b; ++k) {
        clear = clear && avoid.count(lineOf(static_cast<std::uint32_t>(p + k * lineSize_))) == 0;
      }
      if (clear) {
        return Allocation{static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(p + size),
                          false};
      }
      if (b - p < lineSize_) {
        return std::nullopt;
      }
    }
    return std::nullopt;
  });
}

// The FIFO placement relies on allocationSize and passes over waveforms where it is 0, so this has
// to run before it.
void Wavetable::assignWaveformAllocationSizes() {
  for (const auto& waveform : usedWaveforms_) {
    checkMarked(*waveform);
    loadWaveform(waveform);
    waveform->allocationSize = static_cast<std::uint32_t>(allocationBytes(*waveform));
  }
}

void Wavetable::allocateMemory(bool useFifo, bool noDirectory) {
  if (useFifo) {
    allocateWaveformsForFifo();
  } else {
    allocateWaveforms(noDirectory);
  }
}

// The first pass assigns addresses as if there were no directory, because the directory's size
// needs the count of waveforms, known only afterwards.
void Wavetable::allocateWaveforms(bool noDirectory) {
  const std::uint64_t line = std::max<std::uint32_t>(constants_.fifoBlockBytes, 1);
  std::uint64_t cursor = 0;
  std::uint64_t count = 0;
  std::uint64_t lastSize = 0;
  forEachUsedWaveform(
      [&](const std::shared_ptr<Waveform>& waveform) {
        checkMarked(*waveform);
        loadWaveform(waveform);
        const std::uint64_t size = allocationBytes(*waveform);
        // A cursor on a line boundary counts as crossing it.
        if (count == 0 || lastSize > line || cursor + size > roundUp(cursor, line)) {
          // Short waveforms may share a line: with 4096-byte lines, 64 bytes at cursor 64 stay
          // there. A waveform that is first, would cross a boundary or follows one longer than a
          // line starts a new line.
          cursor = roundUp(cursor, line);
          waveform->alignment = static_cast<std::uint32_t>(line);
        }
        checkAddress(*waveform, currentAddress_ + cursor, size);
        waveform->address = static_cast<std::uint32_t>(currentAddress_ + cursor);
        cursor += size;
        ++count;
        lastSize = size;
      },
      noDirectory ? listOrder : indexOrder);
  // Three waveforms and 128-byte lines give 32 * 3 + 84 = 180 bytes, rounded to 256. Being a
  // multiple of the line, it keeps each waveform's offset within its line.
  const std::uint64_t directory = noDirectory ? 0 : roundUp(32 * count + 84, line);
  CacheModel cache(constants_.cacheSizeBytes, static_cast<std::uint32_t>(line),
                   constants_.fifoBlockCount);
  // The move behind the directory can push an end past the limit, so addresses are checked again.
  // Cache lines are reserved only now because they depend on the final address.
  for (const auto& waveform : usedWaveforms_) {
    checkAddress(*waveform, waveform->address + directory, waveform->sizeInBytes());
    waveform->address += static_cast<std::uint32_t>(directory);
    if (cache.reserve(waveform->address, waveform->sizeInBytes()) != 0) {
      waveform->inCache = true;
    }
  }
  dataStart_ += static_cast<std::uint32_t>(directory);
  currentAddress_ += static_cast<std::uint32_t>(directory + cursor);
}

void Wavetable::allocateWaveformsForFifo() {
  WaveformAllocator allocator(constants_, currentAddress_);
  const std::uint32_t line = std::max<std::uint32_t>(constants_.fifoBlockBytes, 1);
  std::set<std::uint32_t> fixedLines;
  const auto cachedPlacement = [&](std::uint32_t size) {
    std::optional<Allocation> placed;
    if (size < line) {
      placed = allocator.allocateInCachedLine(size);
    }
    return placed ? placed : allocator.allocateWithCacheLines(size);
  };
  for (const auto& waveform : usedWaveforms_) {
    if (waveform->allocationSize == 0 || !waveform->fixedAllocation) {
      continue;
    }
    const auto placed = cachedPlacement(waveform->allocationSize);
    if (!placed) {
      throw WavetableException(
          "Waveform allocation error: Waveforms requiring fixed allocation exceed cache memory "
          "size");
    }
    // Only the leading fifoSizedBlockCount lines of a fixed waveform are protected, the span that
    // a reservation can cover.
    for (std::uint64_t k = 0; k < constants_.fifoSizedBlockCount &&
                              placed->begin + k * line < placed->end;
         ++k) {
      fixedLines.insert(allocator.lineOf(static_cast<std::uint32_t>(placed->begin + k * line)));
    }
    waveform->address = placed->begin;
    waveform->inCache = placed->inCache;
  }
  for (const auto& waveform : usedWaveforms_) {
    if (waveform->allocationSize == 0 || waveform->fixedAllocation) {
      continue;
    }
    auto placed = cachedPlacement(waveform->allocationSize);
    if (!placed) {
      // Comes last because it gives no cache lines: the waveform stays uncached but off the lines
      // of the fixed ones.
      placed = allocator.allocateAvoidingLines(waveform->allocationSize, fixedLines);
    }
    if (!placed) {
      throw WavetableException("Waveform allocation error: Out of memory");
    }
    waveform->address = placed->begin;
    waveform->inCache = placed->inCache;
  }
  const auto& placedRanges = allocator.allocations();
  // The list is sorted, so its last entry has the highest end.
  currentAddress_ = placedRanges.empty() ? allocator.start() : placedRanges.back().end;
}

std::string Wavetable::getJsonIndex(SampleFormat) const {
  using boost::property_tree::ptree;
  ptree entries;
  forEachUsedWaveform(
      [&](const std::shared_ptr<Waveform>& waveform) {
        const Signal& s = waveform->signal;
        if (!waveform->markedForLoad || s.length == 0) {
          return;
        }
        const std::string bits = std::to_string(markerBitLength(s));
        std::string markerBits;
        for (std::size_t c = 0; c < s.channels; ++c) {
          markerBits += (c == 0 ? "" : ";") + bits;
        }
        // Keys are added as they are: a "." in a value must not make a path.
        ptree entry;
        entry.push_back({"name", ptree(waveform->name)});
        entry.push_back({"filename", ptree(waveform->file ? waveform->file->path : "")});
        entry.push_back({"function", ptree(waveform->function)});
        entry.push_back({"channels", ptree(std::to_string(s.channels))});
        entry.push_back({"marker_bits", ptree(markerBits)});
        entry.push_back({"length", ptree(std::to_string(static_cast<std::uint32_t>(s.length)))});
        entry.push_back({"timestamp", ptree("0000000000000000")});
        entry.push_back({"play_config", ptree(std::to_string(waveform->playConfig))});
        // An empty key makes the entry an array element in the written JSON.
        entries.push_back({"", entry});
      },
      indexOrder);
  ptree root;
  root.push_back({"waveforms", entries.empty() ? ptree("") : entries});
  std::ostringstream text;
  // The writer would report running out of memory as a write error.
  text.exceptions(std::ios::badbit);
  // The property tree writer puts every value in quotes, so numbers appear as text.
  boost::property_tree::write_json(text, root, false);
  return text.str();
}

}  // namespace qvn::korl
