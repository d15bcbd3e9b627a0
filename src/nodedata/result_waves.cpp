/*
 * Builds waves, which are maps from signal names to equally long vectors, and fills, resizes and
 * looks up those signals. For a sweep, the kind of statistics selects a result type, the type
 * selects a list of names, and the constructor creates one unset vector per name. Each setRow call
 * then visits the statistics with a RowWriter, which stores the values by name in one row. The
 * name tables and the write overloads must therefore agree, since a name missing from the map is
 * logged and its value dropped. Spectrum and advisor waves share the creation and lookup helpers
 * but use fixed names.
 */
#include "nodedata/result_waves.hpp"

#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "nodedata/phase_unwrapper.hpp"

namespace qvn {
namespace {

// Marks a double that has not been written yet; unwrapPhase relies on it to skip such rows.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTwoPi = 6.283185307179586;

using Names = std::vector<std::string>;

struct SignalNames {
  Names doubles;
  Names integers;
};

// Each quantity q has the signals q, q + "stddev" and q + "pwr".
void addQuantities(Names& names, const Names& quantities) {
  for (const std::string& q : quantities) {
    // For "x" this appends "x", "xstddev" and "xpwr", the same names writeQuantities composes when
    // it stores a point. Change both together.
    names.insert(names.end(), {q, q + "stddev", q + "pwr"});
  }
}

// The order of these three lists is binding: RowWriter pairs each name by position with a member
// pointer, so "phase" here receives theta.
const Names kDemodQuantities = {"x", "y", "r", "phase"};
const Names kDemodFrequencyQuantities = {"x", "y", "r", "phase", "frequency", "auxin0", "auxin1"};
const Names kImpedanceQuantities = {"realz",  "imagz",  "absz",  "phasez", "frequency",
                                    "param0", "param1", "drive", "bias"};

// The signals of a sweep point: grid and settling, the quantities' statistics
// and the timing integers, then the type's own extras.
SignalNames pointNames(const Names& quantities, const Names& extraDoubles,
                       const Names& extraIntegers) {
  // With the seven quantities of type 1 the doubles come to 5 + 7 * 3 = 26; type 3 has 5 + 4 * 3 +
  // 1 = 18.
  SignalNames names{{"grid", "bandwidth", "tc", "tcmeas", "settling"},
                    {"count", "settimestamp", "nexttimestamp"}};
  addQuantities(names.doubles, quantities);
  names.doubles.insert(names.doubles.end(), extraDoubles.begin(), extraDoubles.end());
  names.integers.insert(names.integers.end(), extraIntegers.begin(), extraIntegers.end());
  return names;
}

// Indexed by the result type.
const std::vector<SignalNames>& sweeperSignalNames() {
  // Position is the type number, so entries must not be reordered. Type 0 is spelled out because
  // its statistics carry no quantity prefix and it has no settling times or timestamps. Types 3
  // and 4 differ only in "centerfrequency".
  static const std::vector<SignalNames> names = {
      {{"grid", "bandwidth", "value", "stddev", "pwr"}, {"count"}},
      pointNames(kDemodFrequencyQuantities, {}, {}),
      pointNames(kImpedanceQuantities, {}, {"flags"}),
      pointNames(kDemodQuantities, {"centerfrequency"}, {}),
      pointNames(kDemodQuantities, {}, {}),
  };
  return names;
}

constexpr const char* kSpectrumSignals[] = {"grid", "filter", "x", "y", "r"};
constexpr const char* kAdvisorSignals[] = {"grid", "x", "y"};

// The name list is a template parameter because sweeper names are string vectors while the
// spectrum and advisor names are plain arrays.
template <class Map, class Names>
void createSignals(Map& map, const Names& names, std::uint64_t length,
                   typename Map::mapped_type::value_type fill) {
  for (const auto& name : names) {
    map[name].assign(length, fill);
  }
}

void logNotFound(const std::string& name) {
  logging::LogRecord(logging::error) << "Signal '" << name << "' not found.";
}

// Looks up with find, not operator[], so that asking for an unknown name does not add a signal to
// the map. The fallback belongs to the caller's wave, which keeps the returned reference valid
// after the call; unknown names of one wave share it.
template <class Map>
typename Map::mapped_type& findSignal(Map& map, const std::string& name,
                                      typename Map::mapped_type& fallback,
                                      std::uint64_t length,
                                      typename Map::mapped_type::value_type fill) {
  const auto found = map.find(name);
  if (found != map.end()) {
    return found->second;
  }
  logNotFound(name);
  fallback.resize(length, fill);
  return fallback;
}

template <class Map>
void writeSignal(Map& map, const std::string& name, std::uint64_t row,
                 typename Map::mapped_type::value_type value) {
  const auto found = map.find(name);
  if (found == map.end()) {
    logNotFound(name);
    return;
  }
  // The checked access turns a row past the end into std::out_of_range instead of a write outside
  // the vector.
  found->second.at(row) = value;
}

}  // namespace

namespace {

// Writes the values of one sweep point into one row of a wave.
class RowWriter {
 public:
  RowWriter(CoreSweeperWave& wave, std::uint64_t row) : wave_(wave), row_(row) {}

  // Takes just the bandwidth from the settling, as type 0 has no signals for the rest.
  void write(const RunningStatistic& scalar, double grid, const SweepPointSettling& settling) {
    writeDouble("grid", grid);
    writeDouble("bandwidth", settling.bandwidth);
    writeInteger("count", scalar.count);
    writeStatistic("value", "stddev", "pwr", scalar);
  }
  void write(const WrappedScalarStatistic& wrapped, double grid,
             const SweepPointSettling& settling) {
    write(wrapped.statistic, grid, settling);
  }
  void write(const DemodSampleStatistics& s, double grid, const SweepPointSettling& settling) {
    writeCommon(grid, s.sampleCount(), settling);
    writeQuantities(kDemodFrequencyQuantities, s,
                    {&DemodSampleStatistics::x, &DemodSampleStatistics::y,
                     &DemodSampleStatistics::r, &DemodSampleStatistics::theta,
                     &DemodSampleStatistics::frequency, &DemodSampleStatistics::auxin0,
                     &DemodSampleStatistics::auxin1});
  }
  void write(const ComplexSampleStatistics& s, double grid, const SweepPointSettling& settling) {
    writeCommon(grid, s.sampleCount(), settling);
    writeQuantities(kDemodQuantities, s,
                    {&ComplexSampleStatistics::x, &ComplexSampleStatistics::y,
                     &ComplexSampleStatistics::r, &ComplexSampleStatistics::theta});
    // Type 4 has no such signal, so a NaN centre frequency is skipped here; writing it would log
    // an error for each point of a type 4 wave.
    if (!std::isnan(settling.centerfrequency)) {
      writeDouble("centerfrequency", settling.centerfrequency);
    }
  }
  void write(const ImpedanceSampleStatistics& s, double grid,
             const SweepPointSettling& settling) {
    using S = ImpedanceSampleStatistics;
    writeCommon(grid, s.sampleCount(), settling);
    writeQuantities(kImpedanceQuantities, s,
                    {&S::realz, &S::imagz, &S::absz, &S::phasez, &S::frequency, &S::param0,
                     &S::param1, &S::drive, &S::bias});
    writeInteger("flags", s.flags);
  }

 private:
  void writeDouble(const std::string& name, double value) {
    writeSignal(wave_.signalMap, name, row_, value);
  }
  void writeInteger(const std::string& name, std::uint64_t value) {
    writeSignal(wave_.integerSignalMap, name, row_, value);
  }
  void writeStatistic(const std::string& mean, const std::string& stddev, const std::string& pwr,
                      const RunningStatistic& statistic) {
    writeDouble(mean, statistic.sampleMean());
    writeDouble(stddev, statistic.sampleStdDev());
    writeDouble(pwr, statistic.meanOfSquares());
  }
  void writeCommon(double grid, std::uint64_t count, const SweepPointSettling& settling) {
    writeDouble("grid", grid);
    writeDouble("bandwidth", settling.bandwidth);
    writeInteger("count", count);
    writeDouble("tc", settling.tc);
    writeDouble("tcmeas", settling.tcmeas);
    writeDouble("settling", settling.settling);
    writeInteger("settimestamp", settling.settimestamp);
    writeInteger("nexttimestamp", settling.nexttimestamp);
  }
  // The statistics of the quantities named in `names`, member by member.
  template <class Statistics>
  void writeQuantities(const Names& names, const Statistics& statistics,
                       std::initializer_list<RunningStatistic Statistics::*> members) {
    // Names and members advance in step, so the list needs at least as many names as there are
    // members.
    auto name = names.begin();
    for (RunningStatistic Statistics::*member : members) {
      writeStatistic(*name, *name + "stddev", *name + "pwr", statistics.*member);
      ++name;
    }
  }

  CoreSweeperWave& wave_;
  std::uint64_t row_;
};

// The result type for each kind of SweepPointStatistics.
int sweeperWaveType(const SweepPointStatistics& statistics, bool centerFrequency) {
  // Indexed by the variant's alternative, so the entries must follow the order of its declaration.
  // The assertion below catches an added alternative but not a reordering. Two alternatives map to
  // 0 because both write the scalar signals.
  constexpr int kTypes[] = {0, 1, 4, 0, 2};
  static_assert(std::size(kTypes) == std::variant_size_v<SweepPointStatistics>);
  // A valueless variant reports variant_npos as its index, which would read far outside kTypes.
  if (statistics.valueless_by_exception()) {
    throw std::bad_variant_access();
  }
  // The centre frequency flag matters for this kind alone; the others keep their table entry.
  if (std::holds_alternative<ComplexSampleStatistics>(statistics) && centerFrequency) {
    return 3;
  }
  return kTypes[statistics.index()];
}

}  // namespace

CoreSweeperWave::CoreSweeperWave(int type, std::uint64_t sampleCount, int flags, int sweepMode,
                                 int bandwidthMode)
    : samplecount(sampleCount),
      flags(static_cast<std::uint8_t>(flags)),
      sampleformat(static_cast<std::uint8_t>(type)),
      sweepmode(static_cast<std::uint8_t>(sweepMode)),
      bandwidthmode(static_cast<std::uint8_t>(bandwidthMode)) {
  const auto& types = sweeperSignalNames();
  // Must come before the name table is indexed with the type below.
  if (type < 0 || static_cast<std::size_t>(type) >= types.size()) {
    BOOST_THROW_EXCEPTION(QVAPIException("Unknown type for sweeper wave."));
  }
  createSignals(signalMap, types[static_cast<std::size_t>(type)].doubles, sampleCount, kNaN);
  // Integers have no NaN, so an unwritten row reads 0, and a "count" of 0 can mean that no point
  // was stored there.
  createSignals(integerSignalMap, types[static_cast<std::size_t>(type)].integers, sampleCount,
                std::uint64_t{0});
}

// The wave keeps just the timestamp of the latest call. The statistics should be of the kind the
// wave was made for: demodulator statistics with frequency, written to a type 4 wave, log nine
// missing names (three each for frequency, auxin0 and auxin1) while the other values are stored.
void CoreSweeperWave::setRow(std::uint64_t timestamp, double grid,
                             const SweepPointStatistics& statistics,
                             const SweepPointSettling& settling, std::uint64_t row) {
  this->timestamp = timestamp;
  RowWriter writer(*this, row);
  std::visit([&](const auto& s) { writer.write(s, grid, settling); }, statistics);
}

std::vector<double>& CoreSweeperWave::doubleSignal(const std::string& name) {
  return findSignal(signalMap, name, missingDoubles, samplecount, kNaN);
}

std::vector<std::uint64_t>& CoreSweeperWave::integerSignal(const std::string& name) {
  return findSignal(integerSignalMap, name, missingIntegers, samplecount, std::uint64_t{0});
}

void CoreSweeperWave::unwrapPhase(const std::string& name) {
  const auto found = signalMap.find(name);
  if (found == signalMap.end()) {
    logNotFound(name);
    return;
  }
  // A fresh unwrapper per call, so no phase history carries over from another signal.
  PhaseUnwrapper unwrap;
  for (double& value : found->second) {
    if (!std::isnan(value)) {
      // The remainder brings the value into -pi to pi first, for example 3.5 to about -2.783.
      // Values must be passed in row order, because continuity is judged along the sweep.
      value = unwrap(std::remainder(value, kTwoPi));
    }
  }
}

// Only the kind held by the statistics is used, not its values: the rows stay unset until setRow
// is called.
CoreSweeperWave makeSweeperWave(const SweepPointStatistics& statistics, std::uint64_t sampleCount,
                                int flags, int sweepMode, int bandwidthMode,
                                bool centerFrequency) {
  return CoreSweeperWave(sweeperWaveType(statistics, centerFrequency), sampleCount, flags,
                         sweepMode, bandwidthMode);
}

CoreSpectrumWave::CoreSpectrumWave(int type, std::uint64_t sampleCount)
    : samplecount(sampleCount), sampleformat(static_cast<std::uint8_t>(type)) {
  if (type != 1) {
    BOOST_THROW_EXCEPTION(QVAPIException("Unknown type for spectrum wave."));
  }
  createSignals(signalMap, kSpectrumSignals, sampleCount, kNaN);
}

// Growing from 4 to 6 keeps the first four values and adds two NaN. The new samplecount also sets
// the length of the fallback that signal returns for an unknown name.
void CoreSpectrumWave::resize(std::uint64_t sampleCount) {
  samplecount = sampleCount;
  // The vectors are resized in place, so references to them stay valid, but pointers and iterators
  // to their elements may not.
  for (auto& entry : signalMap) {
    entry.second.resize(sampleCount, kNaN);
  }
  for (auto& entry : integerSignalMap) {
    entry.second.resize(sampleCount, 0);
  }
}

std::vector<double>& CoreSpectrumWave::signal(const std::string& name) {
  return findSignal(signalMap, name, missingDoubles, samplecount, kNaN);
}

// Length 0 matches the default samplecount, and the three names can be looked up without an error
// being logged.
CoreAdvisorWave::CoreAdvisorWave() { createSignals(signalMap, kAdvisorSignals, 0, kNaN); }

CoreAdvisorWave::CoreAdvisorWave(int sampleFormat, int flags, const std::vector<double>& grid,
                                 const std::vector<double>& x, const std::vector<double>& y)
    : samplecount(grid.size()),
      flags(static_cast<std::uint8_t>(flags)),
      sampleformat(static_cast<std::uint8_t>(sampleFormat)) {
  // The grid sets samplecount, so both value vectors must match it for a row to index all three
  // signals.
  if (x.size() != grid.size() || y.size() != grid.size()) {
    BOOST_THROW_EXCEPTION(QVAPIException("Illegal size of vectors in CoreAdvisorWave."));
  }
  // Copies the inputs, so later changes to the caller's vectors do not reach the wave.
  signalMap = {{"grid", grid}, {"x", x}, {"y", y}};
}

std::vector<double>& CoreAdvisorWave::signal(const std::string& name) {
  return findSignal(signalMap, name, missingDoubles, samplecount, kNaN);
}

}  // namespace qvn
