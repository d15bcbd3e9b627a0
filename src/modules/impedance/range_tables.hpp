#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "paths/device_family.hpp"

// What an impedance compensation measures per device family: the pairs of
// voltage-input and current-input ranges, which of them are measured in
// which step and which are derived from others, and the family's defaults.

namespace qvn {

// One pair of input ranges. A rule list indexes the same list of
// combinations: empty, measured directly; [a], a copy of a; [a, b, c],
// a x b / c point by point. Index 0, 1, 2 of a rule array: short, open, load.
struct RangeCombination {
  float voltageRange;       // V
  float currentRange;       // A
  float currentInputRange;  // V behind the current amplifier
  std::int64_t currentGain; // V/A
  std::int64_t voltageGain;
  double taOffset;          // V
  std::array<std::vector<std::int64_t>, 3> rules4T;
  std::array<std::vector<std::int64_t>, 3> rules2T;
  // The step whose load this combination is measured with.
  std::uint64_t loadStep4T;
  std::uint64_t loadStep2T;
};

using RangeCombinations = std::vector<RangeCombination>;

// The reference impedance of the open fixture at the points of the TV
// family's default sweep. Only some points are known; a set without all of
// them is incomplete and is never used to correct an open.
struct OpenReferenceSet {
  const char* revision;
  std::size_t pointCount;
  std::vector<std::pair<std::size_t, std::complex<double>>> knownPoints;

  bool complete() const { return knownPoints.size() == pointCount; }
  // Every point in order; empty unless complete.
  std::vector<std::complex<double>> points() const;
};

const OpenReferenceSet& openReferenceSet13();
const OpenReferenceSet& openReferenceSet14();

// The family's constants that a device change writes into the module.
struct FamilyDefaults {
  double startFrequency;
  double stopFrequency;
  std::int64_t sampleCount;
  double openCapacitance;
  double fixtureCapacitance;
  double openResistance;
  std::int64_t voltageInput;
  std::int64_t currentInput;
  std::int64_t outputChannel;
};

// The three lists of one family; all empty for families without them.
struct RangeTables {
  RangeCombinations internal;
  RangeCombinations user;
  RangeCombinations highImpedance;
};

RangeTables rangeTablesFor(DeviceFamily family);
// KRT and TV only; the TV open capacitance is that of other revisions than
// "1.3".
const FamilyDefaults* familyDefaultsFor(DeviceFamily family);

// The open capacitance and reference set of a TV hardware revision, chosen
// by case-insensitive prefix; none for "1.5", which keeps what it had.
struct TvRevisionChoice {
  bool known;  // false: "1.5"
  double openCapacitance;
  const OpenReferenceSet* reference;
};
TvRevisionChoice tvRevisionChoice(const std::string& revision);

}  // namespace qvn
