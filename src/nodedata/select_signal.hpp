#pragma once

#include <cstdint>

#include "nodedata/value_types.hpp"

// One numbered signal of a record as a double, used to turn a record into a
// number (resampling onto grids). Unsigned fields convert as unsigned, signed
// as signed; a single selected bit gives 0.0 or 1.0. An index that names no
// signal throws (QVAPIException).

namespace qvn {

struct CorePwaBin;

// Indices 100 to 117: bit (index - 100) of the trigger word; 118: the word
// shifted right by 18; any other index throws "Illegal signal index <index>.".
std::uint32_t triggerBitSignal(std::uint32_t trigger, std::uint64_t index);

// Any index: the value.
double selectSignal(const CoreDouble& record, std::uint64_t index);
double selectSignal(const CoreInteger& record, std::uint64_t index);
double selectSignal(const CoreDioSample& record, std::uint64_t index);
// 0 real, 1 imaginary, 2 magnitude, 3 angle.
double selectSignal(const CoreComplex& record, std::uint64_t index);
// 0 ch0, 1 ch1.
double selectSignal(const CoreAuxInSample& record, std::uint64_t index);
// 0 counter, 1 trigger; others: trigger bits.
double selectSignal(const CoreCounterSample& record, std::uint64_t index);
// 0 x, 1 y, 2 r, 3 theta, 4 frequency, 5 phase, 6 auxin0, 7 auxin1, 8 dio,
// 9 trigger; others: trigger bits.
double selectSignal(const CoreDemodSample& record, std::uint64_t index);
// 0 real, 1 imaginary, 2 magnitude, 3 angle of z, 4 frequency, 5 phase,
// 6 param0, 7 param1, 8 flags, 9 trigger, 10 drive, 11 bias; others: trigger bits.
double selectSignal(const CoreImpedanceSample& record, std::uint64_t index);
// 0 trigger, 1 dio, 2 sequenceindex; bits of trigger (100-107), awgtrigger
// (110-113) and missedtriggers (120-127).
double selectSignal(const CoreTriggerSample& record, std::uint64_t index);
// 0 timestamp, 1 samplecount, 2 frequency, 3 inputselect, 4 oscselect,
// 5 harmonic, 6 type, 7 mode, 8 overflow, 9 commensurable; others throw
// "Illegal signal index." without the index.
double selectSignal(const CorePwaWave& record, std::uint64_t index);

}  // namespace qvn
