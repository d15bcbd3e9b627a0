/*
 * Adds the samples of an event to the running statistics of one node until a sweep point has
 * enough of them. A traits type per value type supplies the statistics kind, the record read from
 * the event, the accepted event codes and the rule for taking a record, and accumulate is one loop
 * over these. An event can span several points: the index where the loop stopped is stored, and a
 * later call with the same event resumes there. Value types without traits of their own get an
 * accumulate that returns false.
 */
#include "modules/sweeper/basic_event_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <variant>

#include "foundation/exception.hpp"
#include "nodedata/core_pwa_wave.hpp"
#include "nodedata/core_scope_wave.hpp"
#include "nodedata/core_vector_data.hpp"
#include "nodedata/event_records.hpp"
#include "nodedata/sample_records.hpp"
#include "nodedata/scalar_records.hpp"

namespace qvn {
namespace {

// What an entry of value type T averages: its statistics kind, the record it
// reads from an event, the event codes it accepts and how a record is taken.
// `take` returns whether the record moves the entry's last timestamp.
template <class T>
struct SweepSampleTraits {
  // These types have no Record, codes or take, so accumulate must test this flag with if constexpr
  // for its loop not to be compiled for them.
  static constexpr bool averaged = false;
  static RunningStatistic fresh(bool) { return {}; }
};

struct ScalarKind {
  static constexpr bool averaged = true;
  using Statistics = RunningStatistic;
  static Statistics fresh(bool) { return {}; }
};

template <>
struct SweepSampleTraits<double> : ScalarKind {
  using Record = CoreDouble;
  static constexpr std::uint32_t codes[] = {QV_VALUE_TYPE_DOUBLE_DATA,
                                            QV_VALUE_TYPE_DOUBLE_DATA_TS};
  static bool take(Statistics& s, const Record& r) {
    if (std::isnan(r.value)) {
      return false;
    }
    s.add(r.value);
    return true;
  }
};

template <>
struct SweepSampleTraits<std::int64_t> : ScalarKind {
  using Record = CoreInteger;
  static constexpr std::uint32_t codes[] = {QV_VALUE_TYPE_INTEGER_DATA,
                                            QV_VALUE_TYPE_INTEGER_DATA_TS};
  static bool take(Statistics& s, const Record& r) {
    s.add(static_cast<double>(r.value));
    return true;
  }
};

template <>
struct SweepSampleTraits<CoreCounterSample> : ScalarKind {
  using Record = CoreCounterSample;
  static constexpr std::uint32_t codes[] = {QV_VALUE_TYPE_CNT_SAMPLE};
  static bool take(Statistics& s, const Record& r) {
    s.add(r.counter);
    return true;
  }
};

// A sweep result shows channel 0 only, so only channel 0 is kept.
template <>
struct SweepSampleTraits<CoreAuxInSample> {
  // The wrapper is a type of its own, so std::get in accumulate finds the auxiliary input's
  // alternative and not the plain scalar one.
  static constexpr bool averaged = true;
  using Statistics = WrappedScalarStatistic;
  using Record = CoreAuxInSample;
  static constexpr std::uint32_t codes[] = {QV_VALUE_TYPE_AUXIN_SAMPLE};
  static Statistics fresh(bool) { return {}; }
  static bool take(Statistics& s, const Record& r) {
    s.statistic.add(r.ch0);
    return true;
  }
};

// The statistics skip a sample with a NaN part; its stamp still counts.
template <class S, class R, std::uint32_t code>
struct PolarKind {
  static constexpr bool averaged = true;
  using Statistics = S;
  using Record = R;
  static constexpr std::uint32_t codes[] = {code};
  static Statistics fresh(bool unwrapPhase) { return Statistics(unwrapPhase); }
  static bool take(Statistics& s, const Record& r) {
    s.add(r);
    return true;
  }
};

template <>
struct SweepSampleTraits<CoreDemodSample>
    : PolarKind<DemodSampleStatistics, CoreDemodSample, QV_VALUE_TYPE_DEMOD_SAMPLE> {};

template <>
struct SweepSampleTraits<CoreImpedanceSample>
    : PolarKind<ImpedanceSampleStatistics, CoreImpedanceSample, QV_VALUE_TYPE_IMPEDANCE_SAMPLE> {};

// For these two codes accumulate reads no stamp from the record; the _TS codes take the
// timestamped path.
bool isPlain(std::uint32_t valueType) {
  return valueType == QV_VALUE_TYPE_DOUBLE_DATA || valueType == QV_VALUE_TYPE_INTEGER_DATA;
}

template <class Traits>
void checkValueType(const QVEvent& event) {
  if (std::find(std::begin(Traits::codes), std::end(Traits::codes), event.valueType) ==
      std::end(Traits::codes)) {
    BOOST_THROW_EXCEPTION(QVAPIException("Value type '" + std::to_string(event.valueType) +
                                         "' does not fit the sweep statistics of its node."));
  }
}

}  // namespace

template <class T>
BasicEventStatistics<T>::BasicEventStatistics(bool timestamped, std::uint64_t deviceIndex,
                                              std::uint64_t unitIndex, bool unwrapPhase)
    : EventStatistics(timestamped, deviceIndex, unitIndex, unwrapPhase) {
  reset();
}

template <class T>
void BasicEventStatistics<T>::reset() {
  statistics_ = SweepSampleTraits<T>::fresh(unwrapPhase());
}

template <class T>
bool BasicEventStatistics<T>::accumulate(const QVEvent& event, std::uint64_t settledAfter,
                                         std::uint64_t requiredCount) {
  using Traits = SweepSampleTraits<T>;
  if constexpr (!Traits::averaged) {
    return false;
  } else {
    auto& statistics = std::get<typename Traits::Statistics>(statistics_);
    // An empty event returns before its value type is checked.
    if (event.count == 0) {
      return false;
    }
    checkValueType<Traits>(event);
    const bool plain = isPlain(event.valueType);
    for (std::uint64_t i = eventPosition(); i < event.count; ++i) {
      // Tested before the record is read, so sample i is left for the next point. From empty
      // statistics, a requiredCount of 3 and five accepted samples add indices 0 to 2 and store 3.
      if (sampleCount() >= requiredCount) {
        setEventPosition(i);
        return true;
      }
      const typename Traits::Record record(event, i);
      if (plain) {
        // lastTimestamp_ stands in for the missing stamp and does not change in this branch, so
        // the settling test comes out the same for each value of the event.
        if (lastTimestamp_ > settledAfter) {
          Traits::take(statistics, record);
        }
      } else if (record.timestamp > settledAfter && Traits::take(statistics, record)) {
        lastTimestamp_ = record.timestamp;
      }
    }
    // eventPosition() is still where this call began. Its stamp moves lastTimestamp_ forward even
    // when no sample was taken, and max keeps a later stamp set by the loop.
    if (!plain && eventPosition() < event.count) {
      const typename Traits::Record atPosition(event, eventPosition());
      lastTimestamp_ = std::max(lastTimestamp_, atPosition.timestamp);
    }
    // Also reached when the event's last sample fills the count; the point is then completed by a
    // later call that still has a sample to look at.
    return false;
  }
}

template class BasicEventStatistics<double>;
template class BasicEventStatistics<std::int64_t>;
template class BasicEventStatistics<CoreCounterSample>;
template class BasicEventStatistics<CoreAuxInSample>;
template class BasicEventStatistics<CoreDemodSample>;
template class BasicEventStatistics<CoreImpedanceSample>;
template class BasicEventStatistics<CorePwaWave>;
template class BasicEventStatistics<CoreScopeWave>;
template class BasicEventStatistics<CoreDioSample>;
template class BasicEventStatistics<std::string>;
template class BasicEventStatistics<CoreString>;
template class BasicEventStatistics<CoreTreeChange>;
template class BasicEventStatistics<CoreAsyncReply>;
template class BasicEventStatistics<CoreVectorData>;

}  // namespace qvn
