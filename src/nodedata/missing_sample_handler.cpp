/*
 * Judges received node data for sample loss, with one entry of status and detector per path.
 * process() rewrites the entry's settings from the poll flags, then accept() calls the visit()
 * overload for the kind of data. Demodulator data go through the detector when detection is on;
 * the other vector kinds only set the continuous time from their last element. Entries outlive the
 * call, so the next data of a path meet the same detector.
 */
#include "nodedata/missing_sample_handler.hpp"

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "nodedata/detail/wmb_demod_pairs.hpp"
#include "nodedata/poll_flags.hpp"

namespace qvn::detail {

const ChunkStatus& MissingSampleHandler::process(NodeData& data, std::int32_t flags) {
  Impl& entry = entries_[data.path()];
  entry.status.detectSampleLoss = (flags & pollflags::DETECT) != 0;
  entry.status.throwOnSampleLoss = (flags & pollflags::THROW) != 0;
  entry.status.fillMissingSamples = (flags & pollflags::FILL) != 0;
  // Compared again after the visit. THROW without DETECT throws nothing, because the detector does
  // not run and the count stays the same.
  const std::uint64_t lossesBefore = entry.detector.confirmedLosses;
  data.accept(entry);
  // A loss found in earlier data was reported then; throwing for it again
  // would make every later poll of the path fail.
  if (entry.status.throwOnSampleLoss && entry.status.dataloss &&
      entry.detector.confirmedLosses != lossesBefore) {
    BOOST_THROW_EXCEPTION(
        ApiSampleLossException("Sample loss in '" + data.path() + "' detected."));
  }
  // The reference survives later insertions, since unordered_map does not move its elements, but
  // not a forget() of this path.
  return entry.status;
}

void MissingSampleHandler::Impl::ignoreFill() {
  // process() sets this again from its flags on every call, so the warning repeats for each data
  // processed with FILL.
  if (status.fillMissingSamples) {
    logging::LogRecord(logging::warning)
        << "'fill' poll flag for potentially missing sample data ignored: the feature is not "
           "supported for this device";
    status.fillMissingSamples = false;
  }
}

template <class T>
void MissingSampleHandler::Impl::takeContinuousTime(const std::vector<T>& data) {
  // Empty data leave the earlier time in place; back() needs an element.
  if (!data.empty()) {
    status.continuousTime = data.back().timestamp;
  }
}

void MissingSampleHandler::Impl::visit(std::vector<WmbDemodulatorVectorData>& data) {
  ignoreFill();
  if (!status.detectSampleLoss) {
    takeContinuousTime(data);
    return;
  }
  for (const WmbDemodulatorVectorData& record : data) {
    detector.checkBlock(record.properties().timestamp, record.properties().dt,
                        demodPairCount(record), status);
  }
}

void MissingSampleHandler::Impl::visit(std::vector<WmbScopeVectorData>& data) {
  takeContinuousTime(data);
}

void MissingSampleHandler::Impl::visit(std::vector<WmbResultLoggerVectorData>& data) {
  takeContinuousTime(data);
}

void MissingSampleHandler::Impl::visit(std::vector<WmbWaveformVectorData>& data) {
  takeContinuousTime(data);
}

void MissingSampleHandler::Impl::visit(std::vector<CoreVectorData>& data) {
  takeContinuousTime(data);
}

void MissingSampleHandler::Impl::visit(std::vector<CoreDemodSample>& data) {
  ignoreFill();
  if (!status.detectSampleLoss) {
    takeContinuousTime(data);
    return;
  }
  std::vector<std::uint64_t> timestamps(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    timestamps[i] = data[i].timestamp;
  }
  detector.detect(timestamps, status);
}

}  // namespace qvn::detail
