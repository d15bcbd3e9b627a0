#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "modules/trigger/qv_trigger.hpp"

namespace qvn {

// One spectrum to compute from a row, and its result.
struct FftEntry {
  double timeBase = 1.0;
  std::uint64_t ticksPerColumn = 1;
  // Index into the row's values; the real part for a complex transform.
  std::uint64_t source = 0;
  std::uint64_t imagSource = 0;
  // 1 complex, 2 real of the unwrapped and detrended source, 3 as 2 times
  // frequency, any other value real of the source as it is.
  std::int32_t mode = 0;
  std::int32_t window = 1;
  // Seconds; NaN without the demodulator's settings.
  double timeConstant = std::numeric_limits<double>::quiet_NaN();
  std::uint64_t filterOrder = 0;
  double centerFrequency = 0.0;
  std::uint64_t fftLength = 0;
  std::uint64_t bins = 0;
  // Column stride of a preview spectrum.
  std::uint64_t segments = 1;
  double scale = 1.0;
  // Equivalent noise bandwidth of the window, in bins.
  double enbw = 1.0;
  std::vector<std::complex<double>> output;
};

// One subscribed node's row of one trigger: a time stamp and one value per
// selected signal for every column. Columns nothing was written to keep a
// time stamp of 0 and NaN values.
struct NodeTrigMetaData {
  NodeTrigMetaData(std::size_t signalCount, std::uint64_t columns)
      : timestamps(columns, 0),
        values(signalCount,
               std::vector<double>(columns, std::numeric_limits<double>::quiet_NaN())) {}

  std::uint64_t columns() const { return timestamps.size(); }
  // Keeps an existing entry of the name unchanged.
  void addFft(const std::string& name, const FftEntry& entry) { ffts.emplace(name, entry); }

  std::vector<std::uint64_t> timestamps;
  std::vector<std::vector<double>> values;
  std::map<std::string, FftEntry> ffts;
  // The samples lay on the columns and were copied unchanged.
  bool exact = true;
  // An intermediate row of a trigger still being recorded.
  bool preview = false;
  // Samples copied (exact) or columns written (resampled).
  std::uint64_t filledCount = 0;
};

// One trigger frame: the rows of every recorded node. Handed between the
// module thread and the FFT thread, used by one of them at a time.
struct TriggerMetaData {
  TriggerMetaData(const TriggerQueueEntry& trigger, std::uint64_t ticksPerColumn,
                  double delayColumns, double delay)
      : trigger(trigger), ticksPerColumn(ticksPerColumn), delayColumns(delayColumns), delay(delay) {}

  // The node's row, made on the first request.
  NodeTrigMetaData& node(const std::string& path, std::size_t signalCount,
                         std::uint64_t columns) {
    auto found = nodes.find(path);
    if (found == nodes.end()) {
      found = nodes.emplace(path, std::make_shared<NodeTrigMetaData>(signalCount, columns)).first;
    }
    return *found->second;
  }

  TriggerQueueEntry trigger;
  std::uint64_t ticksPerColumn;
  double delayColumns;
  // Seconds: the delay the frame was cut with, which its grid header states.
  double delay;
  std::map<std::string, std::shared_ptr<NodeTrigMetaData>> nodes;
};

}  // namespace qvn
