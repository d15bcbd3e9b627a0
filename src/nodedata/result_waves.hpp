#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "nodedata/sweep_point_statistics.hpp"

// Module results whose samples are waves: a small header and named signals,
// each a vector with one element per sweep or grid point (samplecount of
// them). A signal asked for by a name the wave does not have is logged as an
// error and answered with a fallback vector of samplecount unset values, so
// that a reader never fails on a name. Plain values; copies are deep.

namespace qvn {

using DoubleSignalMap = std::map<std::string, std::vector<double>>;
using IntegerSignalMap = std::map<std::string, std::vector<std::uint64_t>>;

// One sweep: the signals of its result type (0 scalar; 1 demodulator with
// frequency and auxiliary inputs; 2 impedance; 3 demodulator with centre
// frequency; 4 demodulator), filled point by point with setRow.
struct CoreSweeperWave {
  CoreSweeperWave() = default;
  // Every signal of the type, doubles NaN and integers 0; throws
  // QVAPIException "Unknown type for sweeper wave." for another type.
  CoreSweeperWave(int type, std::uint64_t sampleCount, int flags, int sweepMode,
                  int bandwidthMode);

  // Writes the point's grid value, settling and statistics into row `row`
  // and stamps the wave. A name the type lacks is logged and skipped; a row
  // past the signals throws std::out_of_range; an empty statistics variant
  // throws std::bad_variant_access.
  void setRow(std::uint64_t timestamp, double grid, const SweepPointStatistics& statistics,
              const SweepPointSettling& settling, std::uint64_t row);
  // The named signal, to read or fill in place.
  std::vector<double>& doubleSignal(const std::string& name);
  std::vector<std::uint64_t>& integerSignal(const std::string& name);
  // Makes the named double signal continuous across the +-pi boundary; NaN
  // values are kept and skipped.
  void unwrapPhase(const std::string& name);

  std::vector<double> missingDoubles;
  std::vector<std::uint64_t> missingIntegers;
  std::uint64_t samplecount = 0;
  std::uint8_t flags = 0;
  // The result type.
  std::uint8_t sampleformat = 0;
  std::uint8_t sweepmode = 0;
  std::uint8_t bandwidthmode = 0;
  std::uint64_t timestamp = 0;
  DoubleSignalMap signalMap;
  IntegerSignalMap integerSignalMap;
};

// The wave whose type fits the kind of `statistics`: demodulator with
// frequency 1, demodulator 3 (with `centerFrequency`) or 4, impedance 2,
// scalar 0. An empty variant throws std::bad_variant_access.
CoreSweeperWave makeSweeperWave(const SweepPointStatistics& statistics, std::uint64_t sampleCount,
                                int flags, int sweepMode, int bandwidthMode,
                                bool centerFrequency);

// One zoomed spectrum; type 1 (the only one) has "grid", "filter", "x", "y", "r".
struct CoreSpectrumWave {
  CoreSpectrumWave() = default;
  // Throws QVAPIException "Unknown type for spectrum wave." for another type.
  CoreSpectrumWave(int type, std::uint64_t sampleCount);

  // Cuts every signal or extends it with NaN (integers 0).
  void resize(std::uint64_t sampleCount);
  std::vector<double>& signal(const std::string& name);

  std::vector<double> missingDoubles;
  std::vector<std::uint64_t> missingIntegers;
  std::uint64_t timestamp = 0;
  std::uint64_t samplecount = 0;
  std::uint8_t flags = 0;
  std::uint8_t sampleformat = 0;
  std::uint8_t spectrummode = 0;
  std::uint8_t window = 0;
  double bandwidth = 0.0;
  double rate = 0.0;
  double center = 0.0;
  double resolution = 0.0;
  double aliasingreject = 0.0;
  double nenbw = 0.0;
  double overlap = 0.0;
  DoubleSignalMap signalMap;
  IntegerSignalMap integerSignalMap;
};

// An advisor's result: "grid" and the values "x" and "y" over it.
struct CoreAdvisorWave {
  // The three signals exist, empty.
  CoreAdvisorWave();
  // Throws QVAPIException "Illegal size of vectors in CoreAdvisorWave." when
  // x or y is not as long as grid.
  CoreAdvisorWave(int sampleFormat, int flags, const std::vector<double>& grid,
                  const std::vector<double>& x, const std::vector<double>& y);

  std::vector<double>& signal(const std::string& name);

  std::vector<double> missingDoubles;
  std::vector<std::uint64_t> missingIntegers;
  std::uint64_t timestamp = 0;
  std::uint64_t samplecount = 0;
  std::uint8_t flags = 0;
  std::uint8_t sampleformat = 0;
  DoubleSignalMap signalMap;
};

}  // namespace qvn
