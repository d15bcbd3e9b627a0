// The last chunk's status, recycling the oldest chunk as the new last one,
// emptying the last chunk, and keeping emptied buffers from staying large.

#include <algorithm>
#include <type_traits>
#include <utility>

#include "foundation/logging/log_record.hpp"
#include "nodedata/detail/qv_data_append.hpp"
#include "nodedata/qv_data.hpp"

namespace qvn {

// Moves the samples into a fresh buffer instead of calling shrink_to_fit, which is a non-binding
// request and would leave no room for `expected` samples.
template <class T>
void qvDataChunk<T>::shrinkBuffer(std::uint64_t expected) {
  const std::uint64_t capacity = samples.capacity();
  // Half the capacity is rounded up, so storage of exactly twice `expected` stays: 100 against 50
  // tests 50 >= 50 and returns, 101 against 50 tests 50 >= 51 and goes on to shrink.
  if (expected >= (capacity + 1) / 2 || expected <= 20) {
    return;
  }
  logging::LogRecord(logging::debug) << "Buffer shrinking from " << capacity << " to " << expected;
  std::vector<T> kept;
  kept.reserve(std::max<std::uint64_t>(samples.size(), expected));
  for (T& sample : samples) {
    kept.push_back(std::move_if_noexcept(sample));
  }
  samples.swap(kept);
}

// Overwrites the whole status, not just the time; the cast limits the assignment to the base part,
// so samples and header stay.
template <class T>
void qvData<T>::setLastContinuousTime(const ChunkStatus& status) {
  static_cast<ChunkStatus&>(lastChunk()) = status;
}

template <class T>
void qvData<T>::setContinuousTime(std::uint64_t time) {
  lastChunk().continuousTime = time;
}

// The oldest chunk is recycled as the newest, taking over the newest chunk's
// settings and continuous time. A node of one chunk recycles that chunk in
// place, so that the ring keeps its size.
template <class T>
void qvData<T>::shiftBuffer() {
  const Chunk& newest = lastChunk();
  // Settings and size are read before clear(), because in a node of one chunk `newest` and
  // `recycled` are the same object.
  ChunkStatus settings;
  copyChunkStatus(newest, settings);
  const std::uint64_t expected = newest.samples.size();
  ChunkList taken;
  taken.splice(taken.end(), chunks_, chunks_.begin());
  Chunk& recycled = *taken.front();
  recycled.clear();
  recycled.shrinkBuffer(expected);
  copyChunkStatus(settings, recycled);
  chunks_.splice(chunks_.end(), taken);
}

template <class T>
void qvData<T>::clearLastBuffer() {
  Chunk& last = lastChunk();
  ChunkStatus kept;
  copyChunkStatus(last, kept);
  // When the chunk is already empty, the earlier lastSample_ stays.
  if (!last.samples.empty()) {
    lastSample_ = last.samples.back();
  }
  // Taken before clear() drops the size to zero. Room for twice as many is kept: 30 held ask for
  // 60, so a capacity of 200 is cut and one of 100 stays.
  const std::uint64_t held = last.samples.size();
  last.clear();
  last.shrinkBuffer(2 * held);
  copyChunkStatus(kept, last);
}

template <class T>
std::uint64_t qvData<T>::lastChunkSize() const {
  return chunks_.empty() ? 0 : chunks_.back()->samples.size();
}

template <class T>
void qvData<T>::reserveLastChunk(std::uint64_t count) {
  // The first test guards back(), the second keeps the unsigned difference below from wrapping.
  if (!chunks_.empty() && count > chunks_.back()->samples.size()) {
    auto& samples = chunks_.back()->samples;
    detail::reserveFor(samples, static_cast<std::size_t>(count - samples.size()));
  }
}

template <class T>
std::uint64_t qvData<T>::reusableBytes() const {
  // Zero for other types makes reuseStorage refuse them.
  if constexpr (std::is_trivially_copyable_v<T>) {
    return chunks_.empty() ? 0 : chunks_.back()->samples.capacity() * sizeof(T);
  } else {
    return 0;
  }
}

template <class T>
bool qvData<T>::reuseStorage(QvNode& donor) {
  auto* typed = dynamic_cast<qvData<T>*>(&donor);
  // Zero reusable bytes also covers a donor without chunks, so that test must precede back(). A
  // use count above one means the donor's chunk has another holder, whose samples must not be
  // taken.
  if (typed == nullptr || typed == this || donor.reusableBytes() == 0 || chunks_.empty() ||
      typed->chunks_.back().use_count() != 1) {
    return false;
  }
  std::vector<T>& storage = typed->chunks_.back()->samples;
  std::vector<T>& samples = chunks_.back()->samples;
  if (storage.capacity() <= samples.capacity()) {
    return false;
  }
  // The donor's samples are discarded; its larger buffer takes this chunk's samples without
  // reallocating, and the donor is left with the smaller one, emptied.
  storage.clear();
  storage.insert(storage.end(), samples.begin(), samples.end());
  samples.swap(storage);
  storage.clear();
  return true;
}

#define QVN_INSTANTIATE_LAST_CHUNK(T)                                 \
  template void qvDataChunk<T>::shrinkBuffer(std::uint64_t);          \
  template void qvData<T>::setLastContinuousTime(const ChunkStatus&); \
  template void qvData<T>::setContinuousTime(std::uint64_t);          \
  template void qvData<T>::shiftBuffer();                             \
  template void qvData<T>::clearLastBuffer();                         \
  template std::uint64_t qvData<T>::lastChunkSize() const;            \
  template void qvData<T>::reserveLastChunk(std::uint64_t);           \
  template std::uint64_t qvData<T>::reusableBytes() const;            \
  template bool qvData<T>::reuseStorage(QvNode&);
QVN_NODE_VALUE_TYPES(QVN_INSTANTIATE_LAST_CHUNK)

}  // namespace qvn
