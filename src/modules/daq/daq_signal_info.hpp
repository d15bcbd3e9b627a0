#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modules/framework/module_subscriptions.hpp"
#include "session/path_signal_pair.hpp"

// What the data acquisition module records of one subscribed node: the
// selection after the node path ("r", "xiy.fft.abs.avg", ...) parsed into a
// record, and the kinds of node paths the module tells apart.

namespace qvn {

// What an FFT of a complex signal returns.
enum ComplexSelector : std::int32_t {
  kSelectNone = 0,
  kSelectReal = 1,
  kSelectImag = 2,
  kSelectAbs = 3,
  kSelectPhase = 4,
  // "filter" after "real", "imag" or "abs": the demodulator filter's response.
  kSelectFilter = 5,
};

// How a recorded value is read.
enum SignalMode : std::int32_t {
  kPlainValue = 0,
  // Real part at sampleIndex, imaginary part at imagIndex.
  kComplexValue = 1,
  kPhaseValue = 2,
  kPhaseDerivative = 3,
};

class DataAcquisitionModuleSigInfo : public ModuleSigInfo {
 public:
  DataAcquisitionModuleSigInfo() = default;
  explicit DataAcquisitionModuleSigInfo(std::string signal) : signal(std::move(signal)) {}

  // Adds sampleIndex and, for complex values, imagIndex, each at most once.
  void apply(std::vector<std::uint64_t>& sampleIndices) override;

  // The first word of the selection; empty for a node-level subscription.
  std::string signal;
  bool fft = false;
  bool avg = false;
  bool pwr = false;
  bool std = false;
  // Below 100 a value of the sample record, from 100 on one bit of a trigger word.
  std::int64_t sampleIndex = 0;
  std::int64_t imagIndex = 0;
  std::int32_t mode = kPlainValue;
  std::int32_t complexSelector = kSelectNone;
};

enum class DaqPathKind {
  demodSample,
  impedanceSample,
  auxInSample,
  counterSample,
  triggerStreamSample,
  boxcarSample,
  pidStream,
  other,
};

// The kind of a node path (case ignored; the pattern may sit anywhere in it).
DaqPathKind daqPathKind(const std::string& path);
// Boxcar and PID streams: their buffers are equisampled.
bool isEquisampledPath(const std::string& path);
// The demodulator number of a path ending in "/devN/demods/M/sample"
// (UINT64_MAX when M does not fit 64 bits).
std::optional<std::uint64_t> demodIndexFromPath(const std::string& path);

// The record of a selection, or null when it is refused (logged with the
// reason).
std::shared_ptr<DataAcquisitionModuleSigInfo> makeSignalInfo(const PathSignalPair& pair);

// The record behind a subscription entry; null for a record of another
// class. A missing record throws "Signal info missing - check subscription.".
DataAcquisitionModuleSigInfo* get(const std::shared_ptr<ModuleSigInfo>& info);

}  // namespace qvn
