/*
 * Runs the trace validation, the load check and the message list on made-up input. A
 * SyntheticTrace computes an ideal impedance over frequency, validate hands it to validateTrace
 * and gathers the exception text, the messages and the resulting mode in one Outcome, and the
 * tests compare those three. Many rows sit just inside or just outside a limit, so moving the
 * limit makes one of them fail. Most message texts are compared in full, so a change of wording or
 * number format breaks these tests as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "modules/impedance/compensation_validation.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

constexpr double kTwoPi = 2.0 * 3.14159265358979323846;

// A device under test as an impedance over a logarithmic grid of 41 points
// from 100 Hz to 1 MHz: R parallel C, or R in series with L.
struct SyntheticTrace {
  static SyntheticTrace parallel(double r, double c) {
    return SyntheticTrace([=](double w) { return 1.0 / (1.0 / r + std::complex<double>(0, w * c)); });
  }
  static SyntheticTrace series(double r, double l) {
    return SyntheticTrace([=](double w) { return std::complex<double>(r, w * l); });
  }

  template <class Z>
  explicit SyntheticTrace(Z z) {
    for (int j = 0; j <= 40; ++j) {
      // Ten points per decade: index 3 is about 200 Hz, 35 about 316 kHz and 40 is 1 MHz. The flag
      // tests rely on these positions.
      const double f = 100.0 * std::pow(10.0, j / 10.0);
      const std::complex<double> value = z(kTwoPi * f);
      frequency.push_back(f);
      realZ.push_back(value.real());
      imagZ.push_back(value.imag());
      flags.push_back(0);
    }
  }

  MeasuredTrace view() const { return {frequency, realZ, imagZ, flags}; }

  std::vector<double> frequency;
  std::vector<double> realZ;
  std::vector<double> imagZ;
  std::vector<std::int64_t> flags;
};

// The result of one validation: the thrown text, the messages and the mode
// of the compensation data afterwards.
struct Outcome {
  std::string thrown;
  MessageList messages;
  std::uint32_t calibrationMode;
};

Outcome validate(const SyntheticTrace& trace, ValidationContext context, ValuePair target,
                 bool twoTerminal = false, bool validation = true) {
  Outcome outcome{"", {}, context.mode};
  try {
    validateTrace(context, trace.view(), target, twoTerminal, validation, outcome.messages,
                  outcome.calibrationMode);
  } catch (const Exception& e) {
    // Messages added before the throw stay in the outcome, so a test can check both for a failing
    // trace.
    outcome.thrown = e.what();
  }
  return outcome;
}

std::string firstText(const Outcome& outcome) {
  return outcome.messages.entries().empty() ? "" : outcome.messages.entries().front().text;
}

constexpr ValuePair kOpen{1e18, 0};
constexpr ValuePair kShort{0, 0};
// The values are mode, step, current range and voltage range. In mode 7 step 0 is the short, 1 the
// open and 2 the load; in mode 8 step 0 is already a load.
const ValidationContext kSolOpenStep{7, 1, 0.01f, 3.0f};
const ValidationContext kSolLoadStep{7, 2, 0.01f, 3.0f};
const ValidationContext kSolShortStep{7, 0, 0.01f, 3.0f};

TEST(ValidateTrace, AnOpenIsDescribedInParallelTermsAndItsSmallCapacitanceDropsTheOpen) {
  test::LogCapture log;
  const Outcome kept = validate(SyntheticTrace::parallel(1e9, 5e-12), kSolOpenStep, kOpen);
  EXPECT_EQ(kept.thrown, "");
  // The message carries HTML entities for the ohm sign while the log line has the plain word Ohm,
  // so both forms are checked. The target 1e18 is shown as 1000 P.
  EXPECT_EQ(firstText(kept), "Measurement Rp = 1.00 G&#8486;, (target 1000 P&#8486;), Cp = 5.000 pF");
  EXPECT_EQ(kept.calibrationMode, 7u);
  EXPECT_EQ(kept.messages.entries().size(), 1u);
  EXPECT_TRUE(log.contains("Measurement Rp = 1.00 GOhm, (target 1000 POhm), Cp = 5.000 pF"));

  const Outcome dropped = validate(SyntheticTrace::parallel(1e9, 3e-12), kSolOpenStep, kOpen);
  EXPECT_EQ(dropped.thrown, "");
  EXPECT_EQ(dropped.calibrationMode, 5u);
  ASSERT_EQ(dropped.messages.entries().size(), 2u);
  EXPECT_EQ(dropped.messages.entries()[1].level, 1);
  EXPECT_EQ(dropped.messages.entries()[1].text, "Will ignore Open of User Compensation as Cp = 3.000 pF is small.");
  EXPECT_TRUE(log.contains("Ignore Open of User Compensation as parasitics don't differ from pure device parasitics."));

  // Dropping the open clears the bit of value 2: 3 becomes 1 and 6 becomes 4. Mode 2 consists of
  // the open alone and is left as it is, so the mode doesn't fall to 0.
  for (const auto& [mode, after] : {std::pair<std::uint32_t, std::uint32_t>{3, 1}, {6, 4}, {2, 2}}) {
    EXPECT_EQ(validate(SyntheticTrace::parallel(1e9, 3e-12), {mode, 1, 0.01f, 3.0f}, kOpen).calibrationMode, after)
        << mode;
  }
}

TEST(ValidateTrace, MeasuredValuesOutsideTheirLimitsFailTheTrace) {
  struct Row {
    const char* name;
    SyntheticTrace trace;
    ValidationContext context;
    ValuePair target;
    bool twoTerminal;
    const char* thrown;
  };
  const ValidationContext internalShort{16, 0, 0.01f, 3.0f};
  // The load tolerance lies between 4 and 6 percent: for 1000, 1040 passes and 1060 fails. 470 for
  // 500 is 6 percent low and also brings the hint about a larger resistor. A short passes at 10.4
  // and fails at 10.6; two-terminal wiring in mode 16 moves that limit to between 115.4 and 115.6,
  // while four-terminal wiring there fails at 11.
  const Row rows[] = {
      {"open too small", SyntheticTrace::parallel(5e5, 1e-12), kSolOpenStep, kOpen, false,
       "Too small measurement value during calibration."},
      {"open", SyntheticTrace::parallel(1e6, 5e-12), kSolOpenStep, kOpen, false, ""},
      {"1 kOhm", SyntheticTrace::parallel(1040, 1e-13), kSolLoadStep, {1000, 0}, false, ""},
      {"1 kOhm high", SyntheticTrace::parallel(1060, 1e-13), kSolLoadStep, {1000, 0}, false,
       "Measurement value out of tolerance. "},
      {"500 Ohm low", SyntheticTrace::parallel(470, 1e-13), kSolLoadStep, {500, 0}, false,
       "Measurement value out of tolerance. Try to use a calibration resistor > 1k&#8486;."},
      {"short", SyntheticTrace::series(10.4, 1e-8), kSolShortStep, kShort, false, ""},
      {"short too big", SyntheticTrace::series(10.6, 1e-8), kSolShortStep, kShort, false,
       "Too big measurement value during calibration."},
      {"short 2T internal", SyntheticTrace::series(115.4, 1e-8), internalShort, kShort, true, ""},
      {"short 2T internal too big", SyntheticTrace::series(115.6, 1e-8), internalShort, kShort, true,
       "Too big measurement value during calibration."},
      {"short 4T internal", SyntheticTrace::series(11, 1e-8), internalShort, kShort, false,
       "Too big measurement value during calibration."},
      {"LLL first load", SyntheticTrace::parallel(1000, 0), {8, 0, 0.01f, 3.0f}, {1100, 0}, false,
       "Measurement value out of tolerance. "},
  };
  for (const Row& row : rows) {
    const Outcome outcome = validate(row.trace, row.context, row.target, row.twoTerminal);
    EXPECT_EQ(outcome.thrown, row.thrown) << row.name;
    // The failing rows have their message too, so the measurement text is added before the limit
    // check throws.
    EXPECT_EQ(outcome.messages.entries().size(), 1u) << row.name;
    EXPECT_EQ(validate(row.trace, row.context, row.target, row.twoTerminal, false).thrown, "") << row.name;
  }
}

// The corner doesn't come from the trace's own capacitance: 15.9 MHz is 1 / (2 pi * 1000 Ohm * 10
// pF), whereas the 0.1 pF of this trace would give about 1.6 GHz.
TEST(ValidateTrace, TextsOfEachModel) {
  // 1 kOhm: the parallel corner lies near 15.9 MHz, beyond the sweep: no capacitance.
  EXPECT_EQ(firstText(validate(SyntheticTrace::parallel(1000, 1e-13), kSolLoadStep, {1000, 0})),
            "Measurement Rp = 1.00 k&#8486;, (target 1 k&#8486;), Cp = NaN");
  EXPECT_EQ(firstText(validate(SyntheticTrace::series(0.5, 2e-8), kSolShortStep, kShort)),
            "Measurement Rs = 500.00 m&#8486;, (target 0 &#8486;), Ls = 20.000 nH");
  // In mode 16 the text names the wiring and ends with the current and voltage ranges of the
  // context, here 1e-4 and 0.3. The mode 7 text above has neither.
  EXPECT_EQ(firstText(validate(SyntheticTrace::series(0.5, 2e-8), {16, 0, 1e-4f, 0.3f}, kShort, true)),
            "2T measurement Rs = 500.00 m&#8486;, (target 0 &#8486;), Ls = 20.000 nH, (100.00&#956;A / 300.00mV).");
  // A short measured as an open: no positive reactance, no inductance.
  EXPECT_EQ(firstText(validate(SyntheticTrace::parallel(5, 1e-9), {16, 0, 0.01f, 3.0f}, kShort, false, false)),
            "4T measurement Rs = 5.00 &#8486;, (target 0 &#8486;), Ls = NaN, (10.00mA / 3.00V).");
}

TEST(ValidateTrace, CapacitiveTargetsAndResistanceFreeTracesSkipTheirChecks) {
  // The target's second value isn't 0, so the trace is accepted without a message although 10 Ohm
  // is far from 1000.
  const Outcome capacitive = validate(SyntheticTrace::parallel(10, 1e-6), kSolLoadStep, {1000, 1e-11});
  EXPECT_EQ(capacitive.thrown, "");
  EXPECT_TRUE(capacitive.messages.entries().empty());

  // Every point above the corner of a 10 MOhm load: no resistance point,
  // nothing to check in the load step.
  SyntheticTrace highOnly = SyntheticTrace::parallel(1e7, 1e-12);
  // The frequencies alone are overwritten; the impedances keep the values of the original grid. 5
  // kHz lies above 1 / (2 pi * 10 MOhm * 10 pF), about 1.6 kHz.
  highOnly.frequency.assign(highOnly.frequency.size(), 5000.0);
  const Outcome noResistance = validate(highOnly, kSolLoadStep, {1e7, 0});
  EXPECT_EQ(noResistance.thrown, "");
  EXPECT_EQ(firstText(noResistance).rfind("Measurement Rp = NaN (target 10 M&#8486;), Cp = ", 0), 0u)
      << firstText(noResistance);
}

TEST(ValidateTrace, AnUnderflowFlagBelowTheCornerFailsAnOpen) {
  test::LogCapture log;
  // Either 0x40 or 0x1000000 is enough, and one flagged point fails the trace. The third value
  // still carries 0x40 beside a higher bit that has no effect.
  for (const std::int64_t flag : {std::int64_t{0x40}, std::int64_t{0x1000000}, std::int64_t{0x100000040} }) {
    SyntheticTrace trace = SyntheticTrace::parallel(1e9, 5e-12);
    trace.flags[3] = flag;
    EXPECT_EQ(validate(trace, kSolOpenStep, kOpen).thrown,
              "Detected a voltage underflow indicating an open terminal on the DUT.Often observed if a 4T "
              "carrier is used for open calibration by mistake.")
        << flag;
  }
  // Above the corner, or in bits the check does not test, a flag is no underflow.
  SyntheticTrace late = SyntheticTrace::parallel(1e9, 5e-12);
  late.flags[35] = 0x40;
  late.flags[3] = 0x100000000;
  EXPECT_EQ(validate(late, kSolOpenStep, kOpen).thrown, "");
  // Without validation the open step keeps its open even with a small capacitance.
  EXPECT_EQ(validate(SyntheticTrace::parallel(1e9, 3e-12), kSolOpenStep, kOpen, false, false).calibrationMode, 7u);
}

TEST(ValidateTrace, AnOpenWithoutCapacitancePointsIsLoggedNotDropped) {
  test::LogCapture log;
  SyntheticTrace lowOnly = SyntheticTrace::parallel(1e9, 5e-12);
  // Leaves 100 to about 251 Hz, below the corner, so there is no capacitance to judge and the open
  // stays in mode 7.
  lowOnly.frequency.resize(5);
  const Outcome outcome = validate(lowOnly, kSolOpenStep, kOpen);
  EXPECT_EQ(outcome.thrown, "");
  EXPECT_EQ(outcome.calibrationMode, 7u);
  EXPECT_TRUE(log.contains("Could not validate Open measurement as no Cp data available"));
}

TEST(CheckCompensationLoads, RefusesLoadsThatCannotTellTheStandardsApart) {
  struct Row {
    std::uint32_t mode;
    bool highImpedanceLoad;
    bool aux;
    std::array<ValuePair, 4> loads;
    bool passes;
    std::vector<std::string> texts;
  };
  const auto r = [](double r1, double r2, double r3, double r4 = 1e6) {
    return std::array<ValuePair, 4>{{{r1, 0}, {r2, 0}, {r3, 0}, {r4, 0}}};
  };
  // Loads that differ by a factor of 2, 2.5 or 5 are too close, while 100 is enough. A capacitance
  // on one load lifts the check: 10, 50, 20 fails, but passes once the second has 2e-10. In the
  // high-impedance case the fourth value is the second load; it fails at 97999 and passes at
  // 98000, 2 percent under the 100k in the text.
  const Row rows[] = {
      {7, false, false, r(0.01, 0.01, 0.01), true, {}},
      {8, false, false, r(10, 1000, 100000), true, {}},
      {8, false, false, r(10, 50, 100000), false, {"Load values R1 and R2 are too close to each other."}},
      {8, false, false, r(0.05, 1000, 1e9), false,
       {"Load R1 is too close to the Short. Please set it above 100m&#8486;.",
        "Load R3 is too close to the Open. Please set it below 100M&#8486;."}},
      {8, false, false, r(10, 50, 20), false,
       {"Load values R1 and R2 are too close to each other.", "Load values R1 and R3 are too close to each other.",
        "Load values R2 and R3 are too close to each other."}},
      {8, false, false, {{{10, 0}, {50, 2e-10}, {20, 0}, {0, 0}}}, true, {}},
      {7, true, false, r(10, 1e5, 1000, 97999), false,
       {"Second load is too small. Please use a resistor >= 100k&#8486; for second load."}},
      {7, true, false, r(10, 1e5, 1000, 98000), true, {}},
      // Without the load bit, or with an auxiliary current input, the loads are checked as three loads.
      {3, true, false, r(10, 1e5, 1000, 1), true, {}},
      {7, true, true, r(10, 50, 1000, 1), false, {"Load values R1 and R2 are too close to each other."}},
  };
  for (const Row& row : rows) {
    MessageList messages;
    EXPECT_EQ(checkCompensationLoads({row.mode, row.highImpedanceLoad, row.aux, row.loads}, messages), row.passes)
        << row.mode << " " << row.loads[0].first;
    std::vector<std::string> texts;
    for (const auto& entry : messages.entries()) {
      EXPECT_EQ(entry.level, 0);
      texts.push_back(entry.text);
    }
    // The order counts too. Problems are collected rather than stopping at the first, so the row
    // with 10, 50, 20 gives three texts.
    EXPECT_EQ(texts, row.texts);
  }
}

TEST(MessageList, ComposesLinesWithAnOptionalProgressLine) {
  MessageList messages;
  EXPECT_EQ(messages.compose(false), "");
  messages.progress = 0.45;
  // Progress is a fraction shown as a percentage. Its line appears on request, even without
  // messages, and comes after them.
  EXPECT_EQ(messages.compose(true), "Progress: 45%");
  messages.add(0, "first");
  messages.add(2, "second");
  EXPECT_EQ(messages.compose(false), "first\nsecond");
  EXPECT_EQ(messages.compose(true), "first\nsecond\nProgress: 45%");
  messages.clear();
  EXPECT_TRUE(messages.entries().empty());
}

}  // namespace
}  // namespace qvn
