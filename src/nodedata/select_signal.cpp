/*
 * Turns a record into one double, chosen by a signal number. Types with several signals have a
 * table in which the position is the number; select() calls the entry, or a fallback for numbers
 * past the table. The fallback picks bits out of trigger words or throws, depending on the type.
 * Records with a single value ignore the number.
 */
#include "nodedata/select_signal.hpp"

#include <cmath>
#include <cstddef>

#include "foundation/exception.hpp"
#include "nodedata/core_pwa_wave.hpp"
#include "nodedata/node_errors.hpp"
#include "nodedata/sample_records.hpp"

namespace qvn {
namespace {

// A plain function pointer, so table entries have to be lambdas without captures.
template <class Record>
using Signal = double (*)(const Record&);

// The signal of the table at `index`, or what `otherwise` gives for an index
// past the table.
template <class Record, std::size_t N, class Otherwise>
double select(const Record& record, std::uint64_t index, const Signal<Record> (&table)[N],
              Otherwise otherwise) {
  // N comes from the table itself, so a new entry widens the valid range by itself. With four
  // entries, index 3 picks the last and index 4 runs otherwise, which is not called for valid
  // indices.
  return index < N ? table[index](record) : otherwise();
}

double magnitude(const std::complex<double>& z) {
  return std::sqrt(z.real() * z.real() + z.imag() * z.imag());
}

double angle(const std::complex<double>& z) { return std::atan2(z.imag(), z.real()); }

// The bit has to be below 32, as a wider shift is undefined; the callers pass at most 7. For word
// 10 (binary 1010), bit 3 gives 1.0 and bit 2 gives 0.0.
double bitOf(std::uint32_t word, std::uint64_t bit) { return static_cast<double>((word >> bit) & 1U); }

// Bit (index - first) of word when index lies in first..first+count-1.
bool inBitRange(std::uint64_t index, std::uint64_t first, std::uint64_t count) {
  // Once this holds, index - first cannot wrap below zero, so callers test it before they
  // subtract. For first 100 and count 8, 107 is inside and 108 is not.
  return index >= first && index < first + count;
}

// The order of the entries is the signal numbering callers use, here and in the tables below.
// Append new signals at the end; inserting one renumbers those after it.
constexpr Signal<CoreComplex> kComplexSignals[] = {
    [](const CoreComplex& r) { return r.value.real(); },
    [](const CoreComplex& r) { return r.value.imag(); },
    [](const CoreComplex& r) { return magnitude(r.value); },
    [](const CoreComplex& r) { return angle(r.value); },
};

constexpr Signal<CoreAuxInSample> kAuxInSignals[] = {
    [](const CoreAuxInSample& r) { return r.ch0; },
    [](const CoreAuxInSample& r) { return r.ch1; },
};

constexpr Signal<CoreCounterSample> kCounterSignals[] = {
    [](const CoreCounterSample& r) { return static_cast<double>(r.counter); },
    [](const CoreCounterSample& r) { return static_cast<double>(r.trigger); },
};

constexpr Signal<CoreDemodSample> kDemodSignals[] = {
    [](const CoreDemodSample& r) { return r.x; },
    [](const CoreDemodSample& r) { return r.y; },
    [](const CoreDemodSample& r) { return r.r(); },
    [](const CoreDemodSample& r) { return r.theta(); },
    [](const CoreDemodSample& r) { return r.frequency; },
    [](const CoreDemodSample& r) { return r.phase; },
    [](const CoreDemodSample& r) { return r.auxin0; },
    [](const CoreDemodSample& r) { return r.auxin1; },
    [](const CoreDemodSample& r) { return static_cast<double>(r.dio); },
    [](const CoreDemodSample& r) { return static_cast<double>(r.trigger); },
};

// The order differs from the struct's: drive and bias come last, as 10 and 11, after flags and
// trigger.
constexpr Signal<CoreImpedanceSample> kImpedanceSignals[] = {
    [](const CoreImpedanceSample& r) { return r.z.real(); },
    [](const CoreImpedanceSample& r) { return r.z.imag(); },
    [](const CoreImpedanceSample& r) { return magnitude(r.z); },
    [](const CoreImpedanceSample& r) { return angle(r.z); },
    [](const CoreImpedanceSample& r) { return r.frequency; },
    [](const CoreImpedanceSample& r) { return r.phase; },
    [](const CoreImpedanceSample& r) { return r.param0; },
    [](const CoreImpedanceSample& r) { return r.param1; },
    [](const CoreImpedanceSample& r) { return static_cast<double>(r.flags); },
    [](const CoreImpedanceSample& r) { return static_cast<double>(r.trigger); },
    [](const CoreImpedanceSample& r) { return r.drive; },
    [](const CoreImpedanceSample& r) { return r.bias; },
};

// awgtrigger and missedtriggers have no whole-word entry; they are reached only bit by bit,
// through the fallback in selectSignal.
constexpr Signal<CoreTriggerSample> kTriggerSignals[] = {
    [](const CoreTriggerSample& r) { return static_cast<double>(r.trigger); },
    [](const CoreTriggerSample& r) { return static_cast<double>(r.dio); },
    [](const CoreTriggerSample& r) { return static_cast<double>(r.sequenceindex); },
};

// A double holds integers exactly only up to 2^53, so larger timestamps are rounded.
constexpr Signal<CorePwaWave> kPwaSignals[] = {
    [](const CorePwaWave& r) { return static_cast<double>(r.timestamp); },
    [](const CorePwaWave& r) { return static_cast<double>(r.samplecount); },
    [](const CorePwaWave& r) { return r.frequency; },
    [](const CorePwaWave& r) { return static_cast<double>(r.inputselect); },
    [](const CorePwaWave& r) { return static_cast<double>(r.oscselect); },
    [](const CorePwaWave& r) { return static_cast<double>(r.harmonic); },
    [](const CorePwaWave& r) { return static_cast<double>(r.type); },
    [](const CorePwaWave& r) { return static_cast<double>(r.mode); },
    [](const CorePwaWave& r) { return static_cast<double>(r.overflow); },
    [](const CorePwaWave& r) { return static_cast<double>(r.commensurable); },
};

// Far above the longest table that falls back to trigger bits (12 entries), so bit numbers and
// table positions do not collide; the numbers between them throw.
constexpr std::uint64_t kFirstTriggerBit = 100;
constexpr std::uint64_t kTriggerBitCount = 18;
// The first number after the single bits: 100 + 18. Keep it in step if the bit count changes.
constexpr std::uint64_t kHighTriggerBits = 118;

}  // namespace

std::uint32_t triggerBitSignal(std::uint32_t trigger, std::uint64_t index) {
  if (inBitRange(index, kFirstTriggerBit, kTriggerBitCount)) {
    // Index 117 shifts by 17, the highest bit that can be picked singly.
    return (trigger >> (index - kFirstTriggerBit)) & 1U;
  }
  if (index == kHighTriggerBits) {
    // Bits 18 to 31 come back as one number, not as a flag: trigger 0xC0000 gives 3.
    return trigger >> kTriggerBitCount;
  }
  // No return follows, so the function relies on this call to throw.
  throwExceptionIllegalIndex(index);
}

double selectSignal(const CoreDouble& record, std::uint64_t) { return record.value; }

double selectSignal(const CoreInteger& record, std::uint64_t) {
  // Values beyond 2^53 in size may be rounded to the nearest double.
  return static_cast<double>(record.value);
}

double selectSignal(const CoreDioSample& record, std::uint64_t) {
  return static_cast<double>(record.dio);
}

double selectSignal(const CoreComplex& record, std::uint64_t index) {
  // The lambda states its return type because its body returns nothing; deduced as void, it could
  // not stand beside the table's double in select().
  return select(record, index, kComplexSignals, [&]() -> double { throwExceptionIllegalIndex(index); });
}

double selectSignal(const CoreAuxInSample& record, std::uint64_t index) {
  return select(record, index, kAuxInSignals, [&]() -> double { throwExceptionIllegalIndex(index); });
}

double selectSignal(const CoreCounterSample& record, std::uint64_t index) {
  return select(record, index, kCounterSignals,
                [&] { return static_cast<double>(triggerBitSignal(record.trigger, index)); });
}

double selectSignal(const CoreDemodSample& record, std::uint64_t index) {
  // Index 105 is past the ten table entries, so it gives bit 5 of the trigger word; index 10
  // reaches the same fallback and throws.
  return select(record, index, kDemodSignals,
                [&] { return static_cast<double>(triggerBitSignal(record.trigger, index)); });
}

double selectSignal(const CoreImpedanceSample& record, std::uint64_t index) {
  return select(record, index, kImpedanceSignals,
                [&] { return static_cast<double>(triggerBitSignal(record.trigger, index)); });
}

double selectSignal(const CoreTriggerSample& record, std::uint64_t index) {
  // Each range maps to its own word, and the gaps between them (108, 109, 114 to 119) fall through
  // to the throw, as do 3 to 99 and 128 upwards.
  return select(record, index, kTriggerSignals, [&]() -> double {
    if (inBitRange(index, 100, 8)) {
      return bitOf(record.trigger, index - 100);
    }
    if (inBitRange(index, 110, 4)) {
      // Index 112 gives bit 2 of awgtrigger.
      return bitOf(record.awgtrigger, index - 110);
    }
    if (inBitRange(index, 120, 8)) {
      return bitOf(record.missedtriggers, index - 120);
    }
    throwExceptionIllegalIndex(index);
  });
}

double selectSignal(const CorePwaWave& record, std::uint64_t index) {
  return select(record, index, kPwaSignals, []() -> double {
    BOOST_THROW_EXCEPTION(QVAPIException("Illegal signal index."));
  });
}

}  // namespace qvn
