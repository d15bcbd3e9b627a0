/*
 * Derives the short, open or load data of one impedance trace from other traces, following a rule
 * of one or three trace indices. The five calculate methods hand applyRule a RuleTarget that says
 * which pair, slots and flag bits are concerned. applyRule lets checkRule test the indices, copies
 * from the first trace and, given three indices, multiplies the copy by the ratio of the other
 * two. An empty rule changes nothing.
 */
#include <string>

#include "foundation/exception.hpp"
#include "modules/impedance/impedance_calibration.hpp"

namespace qvn {
namespace {

// What one rule touches in a trace.
struct RuleTarget {
  ValuePair ImpedanceCalibTrace::*pair;
  bool copiesFrequency;
  std::size_t scaledSlot;
  // A second slot that is copied only; kSlots for none.
  std::size_t copiedSlot;
  // Set in the flags after a rule with one index, threeBit after one with three, so the trace
  // records how its data came about.
  std::uint32_t singleBit;
  std::uint32_t threeBit;
};

constexpr std::size_t kNoSlot = ImpedanceCalibTrace::kSlots;

const RuleTarget kShort4T{&ImpedanceCalibTrace::shortRL, true, 0, 3, 0x10, 0x1};
const RuleTarget kOpen4T{&ImpedanceCalibTrace::openRC, true, 1, kNoSlot, 0x20, 0x2};
const RuleTarget kLoad4T{&ImpedanceCalibTrace::loadRC, true, 2, kNoSlot, 0x40, 0x4};
// The two-terminal rows leave the frequencies alone and share 0x4000 for a one-index rule; with
// three indices, 0x100 and 0x400 tell them apart.
const RuleTarget kShort2T{&ImpedanceCalibTrace::short2TRL, false, 4, kNoSlot, 0x4000, 0x100};
const RuleTarget kLoad2T{&ImpedanceCalibTrace::load2TRC, false, 5, kNoSlot, 0x4000, 0x400};

[[noreturn]] void badIndex(std::uint64_t index, const std::string& why) {
  BOOST_THROW_EXCEPTION(
      Exception("Calculation rule index '" + std::to_string(index) + "' " + why + "."));
}

// Every index names a trace, and the scaling traces cover the slot the
// target will hold after the copy.
void checkRule(const std::vector<ImpedanceCalibTrace>& traces, std::uint32_t t,
               const CalculationRule& rule, const RuleTarget& target) {
  for (const std::uint64_t index : rule) {
    if (index >= traces.size()) {
      badIndex(index, "names no trace; there are " + std::to_string(traces.size()));
    }
  }
  if (t >= traces.size()) {
    badIndex(t, "names no trace to fill; there are " + std::to_string(traces.size()));
  }
  if (rule.size() != 3) {
    return;
  }
  // The copy gives the target as many values as rule[0] holds, and the scaling loop reads that
  // many from the other two. With 100 values in rule[0], 99 in rule[1] throw, while 120 pass and
  // the surplus is not used.
  const std::size_t length = traces[rule[0]].zData[target.scaledSlot].size();
  for (std::size_t i = 1; i < 3; ++i) {
    const std::size_t held = traces[rule[i]].zData[target.scaledSlot].size();
    if (held < length) {
      badIndex(rule[i], "holds " + std::to_string(held) + " values of the step, fewer than the " +
                            std::to_string(length) + " it scales");
    }
  }
}

void applyRule(std::vector<ImpedanceCalibTrace>& traces, std::uint32_t t,
               const CalculationRule& rule, const RuleTarget& target) {
  if (rule.empty()) {
    return;
  }
  checkRule(traces, t, rule, target);
  ImpedanceCalibTrace& trace = traces[t];
  const ImpedanceCalibTrace& source = traces[rule[0]];
  trace.*target.pair = source.*target.pair;
  // With t equal to rule[0] the data are already in place and are scaled where they are.
  if (t != rule[0]) {
    if (target.copiesFrequency) {
      trace.frequency = source.frequency;
    }
    trace.zData[target.scaledSlot] = source.zData[target.scaledSlot];
    if (target.copiedSlot != kNoSlot) {
      trace.zData[target.copiedSlot] = source.zData[target.copiedSlot];
    }
  }
  if (rule.size() == 1) {
    trace.flags |= target.singleBit;
    return;
  }
  if (rule.size() != 3) {
    BOOST_THROW_EXCEPTION(Exception("Illegal calculation rule for impedance trace."));
  }
  trace.flags |= target.threeBit;
  ComplexList& values = trace.zData[target.scaledSlot];
  const ComplexList& numerator = traces[rule[1]].zData[target.scaledSlot];
  const ComplexList& denominator = traces[rule[2]].zData[target.scaledSlot];
  for (std::size_t k = 0; k < values.size(); ++k) {
    // For a rule {a, b, c} each point becomes a * b / c: values of 100, 50 and 25 give 200.
    values[k] *= numerator[k] / denominator[k];
  }
}

}  // namespace

void ImpedanceCalibration::calculateShort4T(std::uint32_t t, const CalculationRule& rule) {
  applyRule(traces, t, rule, kShort4T);
}

void ImpedanceCalibration::calculateOpen4T(std::uint32_t t, const CalculationRule& rule) {
  applyRule(traces, t, rule, kOpen4T);
}

void ImpedanceCalibration::calculateLoad4T(std::uint32_t t, const CalculationRule& rule) {
  applyRule(traces, t, rule, kLoad4T);
}

void ImpedanceCalibration::calculateShort2T(std::uint32_t t, const CalculationRule& rule) {
  applyRule(traces, t, rule, kShort2T);
}

void ImpedanceCalibration::calculateLoad2T(std::uint32_t t, const CalculationRule& rule) {
  applyRule(traces, t, rule, kLoad2T);
}

}  // namespace qvn
