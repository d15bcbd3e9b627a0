/*
 * Holds the shared part of the accumulators and reads the sample count out of whichever statistics
 * kind is active, by visiting the variant.
 */
#include "modules/sweeper/event_statistics.hpp"

#include <variant>

namespace qvn {
namespace {

// A kind added to the variant needs sampleCount() or an overload of its own here, or the visit
// does not compile.
struct FirstCount {
  std::uint64_t operator()(const RunningStatistic& s) const { return s.count; }
  std::uint64_t operator()(const WrappedScalarStatistic& s) const { return s.statistic.count; }
  template <class Statistics>
  std::uint64_t operator()(const Statistics& s) const {
    return s.sampleCount();
  }
};

}  // namespace

EventStatistics::EventStatistics(bool timestamped, std::uint64_t deviceIndex,
                                 std::uint64_t channelIndex, bool unwrapPhase)
    : timestamped_(timestamped),
      unwrapPhase_(unwrapPhase),
      deviceIndex_(deviceIndex),
      channelIndex_(channelIndex) {}

bool EventStatistics::accumulate(const QVEvent&, std::uint64_t, std::uint64_t) { return false; }

std::uint64_t EventStatistics::sampleCount() const { return std::visit(FirstCount{}, statistics_); }

}  // namespace qvn
