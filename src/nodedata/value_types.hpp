#pragma once

#include <string>

// The 23 value types a node can hold, in their fixed order. Per-type tables
// (explicit instantiations, extern declarations) are generated from these
// lists so that no type is ever left out of one of them.

namespace qvn {

struct CoreAsyncReply;
struct CoreAuxInSample;
struct CoreComplex;
struct CoreCounterSample;
struct CoreDemodSample;
struct CoreDioSample;
struct CoreDouble;
struct CoreImpedanceSample;
struct CoreInteger;
struct CorePwaWave;
struct CoreScopeWave;
struct CoreString;
struct CoreTreeChange;
struct CoreTriggerSample;
struct CoreAdvisorWave;
struct CoreSpectrumWave;
struct CoreSweeperWave;
struct CoreVectorData;
struct WmbDemodulatorVectorData;
struct WmbResultLoggerVectorData;
struct WmbScopeVectorData;
struct WmbWaveformVectorData;

template <class T>
class qvData;
template <class T>
class qvDataChunk;

}  // namespace qvn

// X(T) for the sample records (types 1 to 9 of the order).
#define QVN_SAMPLE_VALUE_TYPES(X)                                                              \
  X(CoreAsyncReply) X(CoreAuxInSample) X(CoreComplex) X(CoreCounterSample) X(CoreDemodSample) \
  X(CoreDioSample) X(CoreDouble) X(CoreImpedanceSample) X(CoreInteger)

// X(T) for the waves, strings and events (types 10 to 18).
#define QVN_RECORD_VALUE_TYPES(X)                                                          \
  X(CorePwaWave) X(CoreScopeWave) X(CoreString) X(CoreTreeChange) X(CoreTriggerSample) \
  X(std::string) X(CoreAdvisorWave) X(CoreSpectrumWave) X(CoreSweeperWave)

// X(T) for the vector records (types 19 to 23).
#define QVN_VECTOR_VALUE_TYPES(X)                                                   \
  X(CoreVectorData) X(WmbDemodulatorVectorData) X(WmbResultLoggerVectorData) \
  X(WmbScopeVectorData) X(WmbWaveformVectorData)

#define QVN_NODE_VALUE_TYPES(X) \
  QVN_SAMPLE_VALUE_TYPES(X) QVN_RECORD_VALUE_TYPES(X) QVN_VECTOR_VALUE_TYPES(X)

// Every type but the byte arrays, for the operations that these define apart.
#define QVN_NODE_VALUE_TYPES_BUT_BYTES(X)                                                    \
  QVN_SAMPLE_VALUE_TYPES(X)                                                                  \
  X(CorePwaWave) X(CoreScopeWave) X(CoreString) X(CoreTreeChange) X(CoreTriggerSample)       \
  X(CoreAdvisorWave) X(CoreSpectrumWave) X(CoreSweeperWave) QVN_VECTOR_VALUE_TYPES(X)
