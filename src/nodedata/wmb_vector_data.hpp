#pragma once

#include "nodedata/core_vector_data.hpp"

// Vector records of the WMB family; their decoded extra headers arrive with
// the extra-header decoders.

namespace qvn {

struct WmbDemodulatorVectorData : CoreVectorData {};
struct WmbResultLoggerVectorData : CoreVectorData {};
struct WmbScopeVectorData : CoreVectorData {};
struct WmbWaveformVectorData : CoreVectorData {};

}  // namespace qvn
