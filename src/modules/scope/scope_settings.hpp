#pragma once

#include <cstdint>

namespace qvn {

// The scope module's settings as its processors and record assemblies see
// them. The module owns the one record and writes the mirrors when its
// parameters change; the others hold a pointer and read it afresh at every
// call, all on the module thread. The defaults are the module parameters'.
struct ScopeSettings {
  std::uint64_t historylength = 100;
  bool clearhistory = false;
  // Records finished, computed by the module each work step.
  std::int64_t records = 0;
  bool recordsChanged = false;
  // Flags of the last processed record, written by the processors.
  std::int64_t error = 0;
  bool errorChanged = false;
  double externalscaling = 1.0;
  std::int32_t mode = 1;
  bool lastreplace = false;
  std::int64_t averagerWeight = 10;
  bool averagerRestart = false;
  // 0 linear, 1 PCHIP.
  std::int32_t averagerResamplingMode = 0;
  std::int32_t fftWindow = 0;
  bool fftPower = false;
  bool fftSpectralDensity = false;
};

}  // namespace qvn
