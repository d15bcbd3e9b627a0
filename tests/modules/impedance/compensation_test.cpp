/*
 * Checks the rules that fill a slot of one trace from other traces, and the size, limits and
 * layout of the binary image. A table of rule methods lets the same checks run over five of them,
 * with the slot, pair and flags that belong to each. The rules change the calibration they are
 * called on, so the checks build new traces from fourTraces and compare with untouched ones. The
 * image tests start from the size formula and then look at single words of a written image.
 */
#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "modules/impedance/impedance_calibration.hpp"

namespace qvn {
namespace {

using C = std::complex<double>;
using Rule = void (ImpedanceCalibration::*)(std::uint32_t, const CalculationRule&);

// Four traces of two points whose values tell trace and slot apart.
ImpedanceCalibration fourTraces() {
  ImpedanceCalibration calibration;
  // Trace i at point 0 holds i + 1 as real part and the slot number as imaginary part, so trace 2,
  // slot 5 holds 3 + 5j. A value copied from a wrong trace or slot is thereby recognized.
  for (int i = 0; i < 4; ++i) {
    ImpedanceCalibTrace trace("", 2);
    trace.frequency = {100.0 * (i + 1), 200.0 * (i + 1)};
    for (std::size_t slot = 0; slot < ImpedanceCalibTrace::kSlots; ++slot) {
      trace.zData[slot] = {C(i + 1, static_cast<double>(slot)), C(10 * (i + 1), 1)};
    }
    // The second member is 0 for the four-terminal pairs and 1 for the two-terminal ones, so
    // taking the wrong kind of pair shows as well.
    trace.shortRL = trace.openRC = trace.loadRC = {i, 0};
    trace.short2TRL = trace.open2TRC = trace.load2TRC = {i, 1};
    calibration.traces.push_back(trace);
  }
  return calibration;
}

std::string failureText(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// One rule method with what it is expected to touch. The method and the pair are member pointers,
// so a test can apply them to a calibration or trace of its own.
struct RuleRow {
  Rule rule;
  ValuePair ImpedanceCalibTrace::*pair;
  // True for the four-terminal rules; the two-terminal ones leave the frequencies of the target
  // alone.
  bool copiesFrequency;
  std::size_t slot;
  // Flag added when the rule names one trace. Both two-terminal rows share 0x4000, so this flag
  // alone does not tell which of the two slots was copied.
  std::uint32_t single;
  // Flag set when the rule names three traces; it differs in each row.
  std::uint32_t three;
};

const RuleRow kRules[] = {
    {&ImpedanceCalibration::calculateShort4T, &ImpedanceCalibTrace::shortRL, true, 0, 0x10, 0x1},
    {&ImpedanceCalibration::calculateOpen4T, &ImpedanceCalibTrace::openRC, true, 1, 0x20, 0x2},
    {&ImpedanceCalibration::calculateLoad4T, &ImpedanceCalibTrace::loadRC, true, 2, 0x40, 0x4},
    {&ImpedanceCalibration::calculateShort2T, &ImpedanceCalibTrace::short2TRL, false, 4, 0x4000,
     0x100},
    {&ImpedanceCalibration::calculateLoad2T, &ImpedanceCalibTrace::load2TRC, false, 5, 0x4000,
     0x400},
};

// An empty rule does nothing, not even to the flags. A rule naming the target itself counts as a
// copy: the flag is set and the data stay as they are.
TEST(CompensationRulesTest, EmptyAndSelfRules) {
  for (const RuleRow& row : kRules) {
    ImpedanceCalibration c = fourTraces();
    const ImpedanceCalibTrace before = c.traces[0];
    (c.*row.rule)(0, {});
    EXPECT_EQ(c.traces[0].flags, 0u);
    (c.*row.rule)(0, {0});
    EXPECT_EQ(c.traces[0].flags, row.single);
    EXPECT_EQ(c.traces[0].zData, before.zData);
    EXPECT_EQ(c.traces[0].frequency, before.frequency);
  }
}

TEST(CompensationRulesTest, ACopyTakesThePairFrequencyAndSlotsOfItsRule) {
  for (const RuleRow& row : kRules) {
    SCOPED_TRACE(row.slot);
    ImpedanceCalibration c = fourTraces();
    const ImpedanceCalibTrace before = c.traces[0];
    // A flag set beforehand, to show that the rule adds its own and does not overwrite: for the
    // first row the result is 0x8010.
    c.traces[0].flags = 0x8000;
    (c.*row.rule)(0, {2});
    const ImpedanceCalibTrace& t = c.traces[0];
    EXPECT_EQ(t.flags, 0x8000u | row.single);
    EXPECT_EQ(t.*row.pair, c.traces[2].*row.pair);
    EXPECT_EQ(t.frequency, row.copiesFrequency ? c.traces[2].frequency : before.frequency);
    for (std::size_t slot = 0; slot < ImpedanceCalibTrace::kSlots; ++slot) {
      // The short rule takes slot 3 along with slot 0; the others copy their own slot and no more.
      const bool copied = slot == row.slot || (row.slot == 0 && slot == 3);
      EXPECT_EQ(t.zData[slot], copied ? c.traces[2].zData[slot] : before.zData[slot]) << slot;
    }
  }
}

// A rule {a, b, c} gives a * (b / c) per point. For slot 0, point 0 that is 2 * (3 / 4) = 1.5.
TEST(CompensationRulesTest, ThreeTracesScaleTheSlotPointByPoint) {
  for (const RuleRow& row : kRules) {
    SCOPED_TRACE(row.slot);
    ImpedanceCalibration c = fourTraces();
    (c.*row.rule)(0, {1, 2, 3});
    const ComplexList& got = c.traces[0].zData[row.slot];
    const ImpedanceCalibration original = fourTraces();
    for (std::size_t k = 0; k < 2; ++k) {
      // Grouped as in the rule itself: the comparison is exact, and another order of the
      // operations could round differently.
      const C expected = original.traces[1].zData[row.slot][k] *
                         (original.traces[2].zData[row.slot][k] /
                          original.traces[3].zData[row.slot][k]);
      EXPECT_EQ(got[k], expected) << k;
    }
    EXPECT_EQ(c.traces[0].flags, row.three);
    if (row.slot == 0) {
      EXPECT_EQ(c.traces[0].zData[3], original.traces[1].zData[3]) << "copied, not scaled";
    }

    // With the same trace above and below the fraction, the factor is 1 up to rounding, hence the
    // tolerance instead of equality.
    ImpedanceCalibration same = fourTraces();
    (same.*row.rule)(0, {1, 2, 2});
    for (std::size_t k = 0; k < 2; ++k) {
      EXPECT_LT(std::abs(same.traces[0].zData[row.slot][k] - original.traces[1].zData[row.slot][k]),
                1e-12);
    }
    // The target is also the first source. The result must equal the one for a separate target, so
    // no source value may be overwritten before it is used.
    ImpedanceCalibration inPlace = fourTraces();
    (inPlace.*row.rule)(1, {1, 2, 3});
    EXPECT_EQ(inPlace.traces[1].zData[row.slot], got);
  }
}

TEST(CompensationRulesTest, BadRulesFailBeforeReadingPastAList) {
  ImpedanceCalibration c = fourTraces();
  // Two entries are neither a copy nor a scaling. The copy from the first trace happens before the
  // length of the rule is refused, so the target has changed when the exception arrives.
  EXPECT_EQ(failureText([&] { c.calculateOpen4T(0, {1, 2}); }),
            "Illegal calculation rule for impedance trace.");
  EXPECT_EQ(c.traces[0].zData[1], c.traces[1].zData[1]) << "the copy was made";
  EXPECT_EQ(failureText([&] { c.calculateLoad4T(0, {1, 2, 0, 1}); }),
            "Illegal calculation rule for impedance trace.");

  const ImpedanceCalibration before = fourTraces();
  ImpedanceCalibration d = fourTraces();
  // Wrong indices and short lists are found before anything is written, unlike the wrong rule
  // length above; the last two checks confirm it.
  EXPECT_EQ(failureText([&] { d.calculateShort4T(0, {4}); }),
            "Calculation rule index '4' names no trace; there are 4.");
  EXPECT_EQ(failureText([&] { d.calculateShort2T(7, {1}); }),
            "Calculation rule index '7' names no trace to fill; there are 4.");
  d.traces[2].zData[5].pop_back();
  EXPECT_EQ(failureText([&] { d.calculateLoad2T(0, {1, 2, 0}); }),
            "Calculation rule index '2' holds 1 values of the step, fewer than the 2 it scales.");
  EXPECT_EQ(d.traces[0].zData, before.traces[0].zData);
  EXPECT_EQ(d.traces[0].flags, 0u);
}

TEST(CalibImageTest, SizesAndTheirLimit) {
  // The size is 440 + 8 per extra pair, plus 164 + 4 per range + 104 per point for each trace.
  // Here 440 + 164 + 8 = 612, and three points add 312.
  EXPECT_EQ(calibImageSize(0, {{1, 1, 3}}), 612u + 312u);
  EXPECT_EQ(calibImageSize(2, {{1, 2, 0}, {3, 0, 1}}), 456u + 176u + 280u);
  // 440 + 164 + 104 * 41297756 = 4294967228 still fits a 32-bit size; one more point would add 104
  // and pass 4294967295.
  EXPECT_EQ(calibImageSize(0, {{0, 0, 41297756}}), 4294967228u);
  EXPECT_THROW(calibImageSize(0, {{0, 0, 41297757}}), Exception);
  const std::string message = [] {
    try {
      // 104 * 2^62 is a multiple of 2^64, so the plain product would wrap to 0 and look small. The
      // limit has to be checked without relying on that product; the same holds for the 2^62 pairs
      // below.
      calibImageSize(0, {{1, 1, 1}, {0, 0, 1ull << 62}});
    } catch (const Exception& e) {
      return std::string(e.what());
    }
    return std::string();
  }();
  EXPECT_EQ(message, "The image would pass 4294967295 bytes with trace '1'.");
  EXPECT_THROW(calibImageSize(1ull << 62, {}), Exception);
}

TEST(CalibImageTest, RefusesWhatItCannotWriteFaithfully) {
  ImpedanceCalibration c = fourTraces();
  std::vector<std::uint8_t> out;
  EXPECT_EQ(failureText([&] { writeCalibTraceBinary(c, out); }),
            "The frequency-limit table FREQLIMIT4T holds 0 pairs, not 8.");
  c.writeDefaultFrequencyLimits();
  // The table is complete now, so the writer gets as far as comparing the slots with the
  // frequencies.
  c.traces[1].zData[4].pop_back();
  EXPECT_EQ(failureText([&] { writeCalibTraceBinary(c, out); }),
            "Trace '1' holds 1 values in slot 4 for 2 frequencies.");
  EXPECT_TRUE(out.empty());
  // Without traces the result is an empty image and no exception; a caller has to check for it.
  c.traces.clear();
  writeCalibTraceBinary(c, out);
  EXPECT_TRUE(out.empty());
}

TEST(CalibImageTest, OneTraceLayout) {
  ImpedanceCalibration c;
  c.writeDefaultFrequencyLimits();
  c.device = "dev12345678";
  ImpedanceCalibTrace trace("", 3);
  trace.voltageRanges = {1};
  trace.currentRanges = {0.01f};
  c.traces = {trace};
  std::vector<std::uint8_t> out{};
  writeCalibTraceBinary(c, out);
  ASSERT_EQ(out.size(), 612u + 312u);
  // Copies the four bytes out, because the image is a byte buffer without a promise of alignment.
  const auto word = [&](std::size_t at) {
    std::uint32_t value;
    std::memcpy(&value, out.data() + at, 4);
    return value;
  };
  EXPECT_EQ(word(0), 924u);
  EXPECT_EQ(word(8), 432u);
  EXPECT_EQ(word(440), 924u);
  // The point table starts at byte 604 with the point count and the 104 bytes per point. The
  // points follow at 612, and 612 + 3 * 104 = 924 is the end of the trace and of the image.
  EXPECT_EQ(word(444), 604u);
  EXPECT_EQ(word(604), 3u);
  EXPECT_EQ(word(608), 104u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()) + 24, 8), "dev12345");
}

}  // namespace
}  // namespace qvn
