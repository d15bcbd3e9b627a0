#pragma once

#include <cstdint>
#include <vector>

#include "nodedata/scalar_records.hpp"
#include "qvn/qv_types.h"

namespace qvn {

struct CorePwaBin {
  double binphase = 0.0;
  double x = 0.0;
  double y = 0.0;
  std::uint32_t countbin = 0;
  // Two further values that no operation reads or writes yet.
  double spare0 = kUnsetDouble;
  double spare1 = kUnsetDouble;
};

// A wave of phase bins; an event of code 8 carries one. A bin count that
// does not fit the data area is refused.
struct CorePwaWave {
  CorePwaWave() = default;
  explicit CorePwaWave(const QVEvent& event);

  std::uint64_t timestamp = 0;
  std::uint64_t samplecount = 0;
  double frequency = 0.0;
  std::uint32_t inputselect = 0;
  std::uint32_t oscselect = 0;
  std::uint32_t harmonic = 1;
  std::uint8_t type = 0;
  std::uint8_t mode = 0;
  std::uint8_t overflow = 0;
  std::uint8_t commensurable = 0;
  std::vector<CorePwaBin> bins;
};

}  // namespace qvn
