#pragma once

// Bodies of the append operations of qvData<T>, included only by the files
// that instantiate it. Every count read from an event is checked against its
// data area before anything is appended.

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/exception.hpp"
#include "foundation/utils/huge_pages.hpp"
#include "nodedata/event_path.hpp"
#include "nodedata/qv_data.hpp"
#include "nodedata/sample_loss_detector.hpp"
#include "nodedata/vector_block.hpp"

namespace qvn {
namespace detail {

// How appendData reads an event, per value type.
enum class AppendForm {
  none,                // module result waves
  equisampled,         // streamed samples, always through detection
  equisampledIfFlagged,  // the node's equisampled flag chooses detection
  scalar,              // as above, or untimed values for the plain code
  samples,             // timestamped records as they stand
  records,             // one-off forms of appendEventRecords
  vector,              // vector transfers
};

template <class T, class... Types>
inline constexpr bool isOneOf = (std::is_same_v<T, Types> || ...);

template <class T>
constexpr AppendForm appendForm() {
  if constexpr (isOneOf<T, CoreAuxInSample, CoreCounterSample, CoreDemodSample, CoreDioSample,
                        CoreImpedanceSample>) {
    return AppendForm::equisampled;
  } else if constexpr (std::is_same_v<T, CoreComplex>) {
    return AppendForm::equisampledIfFlagged;
  } else if constexpr (isOneOf<T, CoreDouble, CoreInteger>) {
    return AppendForm::scalar;
  } else if constexpr (std::is_same_v<T, CoreTriggerSample>) {
    return AppendForm::samples;
  } else if constexpr (std::is_base_of_v<CoreVectorData, T>) {
    return AppendForm::vector;
  } else if constexpr (isOneOf<T, CoreAdvisorWave, CoreSpectrumWave, CoreSweeperWave>) {
    return AppendForm::none;
  } else {
    return AppendForm::records;
  }
}

template <class T>
constexpr bool hasEquisampledForm() {
  constexpr AppendForm form = appendForm<T>();
  return form == AppendForm::equisampled || form == AppendForm::equisampledIfFlagged ||
         form == AppendForm::scalar;
}

template <class T>
constexpr bool hasSamplesForm() {
  return hasEquisampledForm<T>() || appendForm<T>() == AppendForm::samples;
}

// The element of an event of value type `code`: Stamped, but Plain for the
// plain code of a type that has one. Every Stamped element starts with its
// timestamp.
template <class Stamped, class Plain = Stamped, std::uint32_t PlainCode = QV_VALUE_TYPE_NONE>
struct RecordLayout {
  static constexpr std::uint32_t plainCode = PlainCode;
  static std::size_t elementSize(std::uint32_t code) {
    return code == PlainCode ? sizeof(Plain) : sizeof(Stamped);
  }
};

template <class T>
struct EventLayout;
template <>
struct EventLayout<CoreDouble> : RecordLayout<QVDoubleDataTS, double, QV_VALUE_TYPE_DOUBLE_DATA> {};
template <>
struct EventLayout<CoreInteger>
    : RecordLayout<QVIntegerDataTS, std::int64_t, QV_VALUE_TYPE_INTEGER_DATA> {};
template <>
struct EventLayout<CoreComplex> : RecordLayout<QVComplexDataTS> {};
template <>
struct EventLayout<CoreAuxInSample> : RecordLayout<QVAuxInSample> {};
template <>
struct EventLayout<CoreCounterSample> : RecordLayout<QVCounterSample> {};
template <>
struct EventLayout<CoreDemodSample> : RecordLayout<QVDemodSample> {};
template <>
struct EventLayout<CoreDioSample> : RecordLayout<QVDIOSample> {};
template <>
struct EventLayout<CoreImpedanceSample> : RecordLayout<QVImpedanceSample> {};
template <>
struct EventLayout<CoreTriggerSample> : RecordLayout<QVTriggerSample> {};
template <>
struct EventLayout<CoreAsyncReply> : RecordLayout<QVAsyncReply> {};
template <>
struct EventLayout<CoreTreeChange>
    : RecordLayout<QVTreeChangeTS, QVTreeChange, QV_VALUE_TYPE_TREE_CHANGE_DATA_OLD> {};

template <class T>
void checkEventCount(const QVEvent& event) {
  requireEventCount(event, EventLayout<T>::elementSize(event.valueType));
}

// Refuses the operation as thrown from `where`, the operation itself.
[[noreturn]] void refuseAppendForm(const char* operation, const boost::source_location& where);

// Room for `extra` more samples, growing geometrically. The advice comes
// before the samples move in, so that their pages are faulted in large.
template <class Sample>
void reserveFor(std::vector<Sample>& samples, std::size_t extra) {
  if (samples.capacity() - samples.size() >= extra) {
    return;
  }
  std::vector<Sample> grown;
  grown.reserve(std::max(samples.size() + extra, 2 * samples.capacity()));
  adviseHugePages(grown.data(), grown.capacity() * sizeof(Sample));
  grown.insert(grown.end(), std::make_move_iterator(samples.begin()),
               std::make_move_iterator(samples.end()));
  samples.swap(grown);
}

// Records that lie in memory exactly as the stamped element of their events
// (asserted field by field beside their constructors): a run of them is
// appended as one copy of bytes.
template <class T>
inline constexpr bool storedAsElement =
    isOneOf<T, CoreDouble, CoreInteger, CoreComplex, CoreAuxInSample, CoreCounterSample,
            CoreDemodSample, CoreImpedanceSample>;

// Reads the records of such a type straight from the bytes of an event.
template <class T>
class ElementIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = const T*;
  using reference = T;

  explicit ElementIterator(const std::uint8_t* at) : at_(at) {}
  T operator*() const {
    static_assert(std::is_trivially_copyable_v<T>);
    T record;
    std::memcpy(&record, at_, sizeof(T));
    return record;
  }
  ElementIterator& operator++() {
    at_ += sizeof(T);
    return *this;
  }
  ElementIterator operator++(int) {
    ElementIterator before = *this;
    at_ += sizeof(T);
    return before;
  }
  bool operator==(const ElementIterator& other) const { return at_ == other.at_; }
  bool operator!=(const ElementIterator& other) const { return at_ != other.at_; }

 private:
  const std::uint8_t* at_;
};

// Appends records first .. end-1 of the event, whose count was checked
// against its data area.
template <class T>
void appendElementRun(const QVEvent& event, std::size_t first, std::size_t end,
                      std::vector<T>& samples) {
  if constexpr (storedAsElement<T>) {
    if (event.valueType != EventLayout<T>::plainCode) {
      samples.insert(samples.end(), ElementIterator<T>(event.data + first * sizeof(T)),
                     ElementIterator<T>(event.data + end * sizeof(T)));
      return;
    }
  }
  for (std::size_t i = first; i < end; ++i) {
    samples.emplace_back(event, i);
  }
}

// Appends every element of the event to `chunk` as a record, once its count
// is known to fit the data area.
template <class T>
void appendEventElements(const QVEvent& event, qvDataChunk<T>& chunk) {
  checkEventCount<T>(event);
  reserveFor(chunk.samples, event.count);
  appendElementRun(event, 0, event.count, chunk.samples);
}

// Appends records first .. end-1 of the event to `chunk`, each preceded by
// the fill records of the missing timestamps before it.
template <class T>
void appendWithMissingSamples(const QVEvent& event, const StampView& timestamps,
                              const std::vector<std::uint64_t>& missing, std::size_t first,
                              std::size_t end, qvDataChunk<T>& chunk) {
  reserveFor(chunk.samples, end - first + missing.size());
  std::size_t j = 0;
  for (std::size_t i = first; i < end;) {
    for (; j < missing.size() && missing[j] < timestamps[i]; ++j) {
      T& fill = chunk.samples.emplace_back();
      fill.timestamp = missing[j];
    }
    // The records up to the next fill go in as one run.
    std::size_t run = i + 1;
    if (j == missing.size()) {
      run = end;
    }
    for (; run < end && !(missing[j] < timestamps[run]); ++run) {
    }
    appendElementRun(event, i, run, chunk.samples);
    i = run;
  }
  if (!chunk.samples.empty()) {
    chunk.continuousTime = chunk.samples.back().timestamp;
  }
}

// Warns, at most every few seconds, that gaps of the event are left unfilled.
void logUnfilledGaps(const QVEvent& event);
// Warns, at most every few seconds, that the event's stream goes on from a
// record off its former grid.
void logPhaseShift(const QVEvent& event);

// Fills a gap that ended the previous event, now confirmed: its fill records
// go before the record at its end, the last of the chunk or, when the chunk is
// new, of the chunk before it (which then holds a loss too). A step off the
// grid cannot be filled; its record stays and the stream goes on from it.
// Returns the number of fill records.
template <class T>
std::size_t fillEarlierGap(qvData<T>& node, const QVEvent& event,
                           const SampleLossDetector::EarlierGap& gap, qvDataChunk<T>& chunk) {
  std::vector<std::uint64_t> missing;
  try {
    fillMissingTimestamps(gap.end, gap.start, chunk, missing, 0);
  } catch (detail::InvalidTimeDeltaException&) {
    logPhaseShift(event);
    return 0;
  }
  qvDataChunk<T>* holder = &chunk;
  if (chunk.samples.empty() && node.chunks().size() >= 2) {
    holder = std::prev(node.chunks().end(), 2)->get();
  }
  std::vector<T>& samples = holder->samples;
  if (missing.empty() || samples.empty() || samples.back().timestamp != gap.end) {
    return 0;
  }
  reserveFor(samples, missing.size());
  const auto at = samples.insert(std::prev(samples.end()), missing.size(), T{});
  for (std::size_t i = 0; i < missing.size(); ++i) {
    at[i].timestamp = missing[i];
  }
  holder->dataloss = holder->blockloss = true;
  return missing.size();
}

// Appends the records of a detected event with their fill records. A record
// whose step cannot be filled is dropped alone; a record after it is judged
// from the last record kept, or, when the stream's phase shifted, from the
// dropped record (see SampleLossDetector::resumeFrom).
template <class T>
void appendDetected(qvData<T>& node, const QVEvent& event, const StampView& timestamps,
                    qvDataChunk<T>& chunk) {
  SampleLossDetector& detector = node.lossDetector();
  const std::size_t count = timestamps.size();
  const auto resume = [&](std::uint64_t lastKept, std::uint64_t timestamp) {
    bool shifted = false;
    const std::uint64_t from = detector.resumeFrom(lastKept, timestamp, chunk, shifted);
    if (shifted) {
      logPhaseShift(event);
    }
    detector.hasOffGridTimestamp = false;
    return from;
  };
  if (detector.hasOffGridTimestamp && detector.hasLastTimestamp) {
    detector.lastTimestamp = resume(detector.lastTimestamp, timestamps.front());
  }
  std::size_t next = 0;
  std::size_t end = count;
  std::vector<std::uint64_t> missing;
  SampleLossDetector::EarlierGap earlier;
  try {
    missing = detector.detect(timestamps, chunk, &earlier);
  } catch (detail::InvalidTimeDeltaException& e) {
    missing = std::move(e.missingTimestamps);
    end = static_cast<std::size_t>(e.index);
  }
  std::uint64_t lastKept = detector.lastTimestamp;
  std::size_t filled = earlier.found ? fillEarlierGap(node, event, earlier, chunk) : 0;
  while (true) {
    filled += missing.size();
    appendWithMissingSamples(event, timestamps, missing, next, end, chunk);
    if (end > next) {
      lastKept = timestamps[end - 1];
    }
    if (end == count) {
      break;
    }
    detector.offGridTimestamp = timestamps[end];
    detector.hasOffGridTimestamp = true;
    next = end + 1;
    end = count;
    if (next == count) {
      break;
    }
    if (filled >= kMaxMissingTimestamps) {
      // The fill records of one event are bounded: the rest goes in as it stands.
      logUnfilledGaps(event);
      detector.hasOffGridTimestamp = false;
      missing.clear();
      continue;
    }
    const std::uint64_t from = resume(lastKept, timestamps[next]);
    try {
      missing = detector.fillFrom(timestamps, next, from, chunk);
    } catch (detail::InvalidTimeDeltaException& e) {
      missing = std::move(e.missingTimestamps);
      end = static_cast<std::size_t>(e.index);
    }
  }
  detector.lastTimestamp = lastKept;
  detector.hasLastTimestamp = true;
}

// The one-off forms (tree changes, asynchronous replies, PWA and scope waves,
// byte strings).
void appendEventRecords(qvData<CoreAsyncReply>& node, const QVEvent& event);
void appendEventRecords(qvData<CorePwaWave>& node, const QVEvent& event);
void appendEventRecords(qvData<CoreScopeWave>& node, const QVEvent& event);
void appendEventRecords(qvData<CoreString>& node, const QVEvent& event);
void appendEventRecords(qvData<CoreTreeChange>& node, const QVEvent& event);
void appendEventRecords(qvData<std::string>& node, const QVEvent& event);

}  // namespace detail

template <class T>
void qvData<T>::appendData(const QVEvent& event) {
  constexpr detail::AppendForm form = detail::appendForm<T>();
  if constexpr (form != detail::AppendForm::none) {
    const std::string path = eventPath(event);
    checkAppendOrigin(path);
    setPath(path);
    if constexpr (form == detail::AppendForm::scalar) {
      if (event.valueType == detail::EventLayout<T>::plainCode) {
        if (event.count != 0) {
          detail::appendEventElements(event, lastChunk());
          lastSample_ = lastChunk().samples.back();
        }
        return;
      }
    }
    if constexpr (form == detail::AppendForm::equisampled) {
      appendDataEquisampled(event);
    } else if constexpr (form == detail::AppendForm::equisampledIfFlagged ||
                         form == detail::AppendForm::scalar) {
      isEquisampled() ? appendDataEquisampled(event) : appendSamples(event);
    } else if constexpr (form == detail::AppendForm::samples) {
      appendSamples(event);
    } else if constexpr (form == detail::AppendForm::vector) {
      appendVectorData(event);
    } else {
      detail::appendEventRecords(*this, event);
    }
  }
}

template <class T>
void qvData<T>::appendSamples(const QVEvent& event) {
  if constexpr (!detail::hasSamplesForm<T>()) {
    detail::refuseAppendForm("appendSamples", BOOST_CURRENT_LOCATION);
  } else {
    if (event.count == 0) {
      return;
    }
    Chunk& chunk = lastChunk();
    detail::appendEventElements(event, chunk);
    chunk.continuousTime = chunk.samples.back().timestamp;
    lastSample_ = chunk.samples.back();
  }
}

template <class T>
void qvData<T>::appendDataEquisampled(const QVEvent& event) {
  if constexpr (!detail::hasEquisampledForm<T>()) {
    detail::refuseAppendForm("appendDataEquisampled", BOOST_CURRENT_LOCATION);
  } else {
    if (event.count == 0) {
      return;
    }
    detail::checkEventCount<T>(event);
    Chunk& chunk = lastChunk();
    const std::size_t count = event.count;
    if (chunk.samples.empty() && chunks_.size() >= 2) {
      // Detection carries on across the chunk boundary.
      const Chunk& previous = **std::prev(chunks_.end(), 2);
      chunk.mindelta = previous.mindelta;
      chunk.deviationPending = previous.deviationPending;
      chunk.continuousTime = previous.continuousTime;
    }
    if (!chunk.detectSampleLoss && !chunk.fillMissingSamples) {
      detail::appendEventElements(event, chunk);
      chunk.continuousTime = chunk.samples.back().timestamp;
      lastSample_ = chunk.samples.back();
      return;
    }
    const StampView timestamps(event.data, detail::EventLayout<T>::elementSize(event.valueType),
                               count);
    const std::uint64_t lossesBefore = lossDetector_.confirmedLosses;
    detail::appendDetected(*this, event, timestamps, chunk);
    if (!chunk.samples.empty()) {
      lastSample_ = chunk.samples.back();
    }
    if (chunk.throwOnSampleLoss && chunk.dataloss &&
        lossDetector_.confirmedLosses != lossesBefore) {
      BOOST_THROW_EXCEPTION(
          ApiSampleLossException("Sample loss in '" + eventPath(event) + "' detected."));
    }
  }
}

template <class T>
void qvData<T>::appendVectorData(const QVEvent& event) {
  if constexpr (detail::appendForm<T>() != detail::AppendForm::vector) {
    detail::refuseAppendForm("appendVectorData", BOOST_CURRENT_LOCATION);
  } else {
    for (const VectorBlock& block : readVectorBlocks(event)) {
      if (!lastSample_.addTransferBlock(block)) {
        continue;
      }
      if constexpr (std::is_same_v<T, WmbWaveformVectorData>) {
        if (lastSample_.isValid()) {
          WmbWaveformVectorData::convertSamples(lastSample_);
        }
      }
      if (chunks_.empty()) {
        chunks_.push_back(std::make_shared<Chunk>());
      }
      Chunk& chunk = *chunks_.back();
      updateContinuousTime(chunk, lastSample_.timestamp);
      chunk.samples.push_back(lastSample_);
      lastSample_ = T();
    }
  }
}

}  // namespace qvn
