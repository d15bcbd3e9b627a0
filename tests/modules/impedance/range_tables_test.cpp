/*
 * Pins down values of the range tables, the revision lookup and the open reference sets, so that
 * an edit to a checked row shows up as a failure. Rules are lists of indices, held per step and
 * separately for four-terminal and two-terminal wiring; an empty list marks a combination measured
 * directly in that step. Table sizes are asserted before rows are indexed, since reading past the
 * end of a vector is undefined.
 */
#include <gtest/gtest.h>

#include <complex>
#include <vector>

#include "modules/impedance/range_tables.hpp"

namespace qvn {
namespace {

using Indices = std::vector<std::int64_t>;

// The combinations a first step (short) measures directly.
std::vector<std::size_t> measuredAtShort(const RangeCombinations& list, bool twoTerminal) {
  std::vector<std::size_t> measured;
  for (std::size_t j = 0; j < list.size(); ++j) {
    if ((twoTerminal ? list[j].rules2T : list[j].rules4T)[0].empty()) {
      measured.push_back(j);
    }
  }
  return measured;
}

TEST(RangeTables, SpotRowsOfEachFamily) {
  const RangeTables krt = rangeTablesFor(family::krt);
  ASSERT_EQ(krt.internal.size(), 16u);
  const RangeCombination& k14 = krt.internal[14];
  // The values have float precision, so the f suffix matters: 0.3f and the double 0.3 are
  // different numbers and would not compare equal.
  EXPECT_EQ(k14.voltageRange, 0.3f);
  EXPECT_EQ(k14.currentRange, 1e-5f);
  EXPECT_EQ(k14.currentGain, 1000);
  EXPECT_EQ(k14.voltageGain, 10);
  // Current range times both gains, 1e-5 * 1000 * 10 = 0.1. The comparison is exact, so float
  // rounding counts and the factors should keep this order.
  EXPECT_EQ(k14.currentInputRange, 1e-5f * 1000.0f * 10.0f);
  EXPECT_EQ(k14.rules4T[0], (Indices{15, 10, 11}));
  EXPECT_TRUE(k14.rules4T[1].empty());
  EXPECT_EQ(k14.rules4T[2], (Indices{15, 10, 11}));
  EXPECT_EQ(k14.rules2T, k14.rules4T);
  EXPECT_EQ(krt.internal[2].rules4T[2], (Indices{1, 6, 5}));
  EXPECT_TRUE(krt.internal[2].rules4T[0].empty());
  ASSERT_EQ(krt.user.size(), 1u);
  EXPECT_EQ(krt.user[0].voltageRange, 1.0f);
  EXPECT_EQ(krt.user[0].currentGain, 100);
  EXPECT_TRUE(krt.highImpedance.empty());

  const RangeTables tv = rangeTablesFor(family::tv);
  ASSERT_EQ(tv.internal.size(), 36u);
  const RangeCombination& t3 = tv.internal[3];
  EXPECT_EQ(t3.voltageRange, 0.1f);
  EXPECT_EQ(t3.currentRange, 0.01f);
  EXPECT_EQ(t3.rules4T[2], (Indices{2, 15, 14}));
  EXPECT_EQ(t3.rules2T[0], (Indices{0}));
  EXPECT_EQ(t3.currentInputRange, 0.01f);
  const RangeCombination& t19 = tv.internal[19];
  EXPECT_EQ(t19.rules4T[0], (Indices{13}));
  EXPECT_EQ(t19.rules4T[2], (Indices{20, 13, 14}));
  EXPECT_EQ(t19.rules2T[2], (Indices{18}));
  // The load step is held per wiring, so one row can use step 2 with four terminals and step 3
  // with two.
  EXPECT_EQ(t19.loadStep4T, 2u);
  EXPECT_EQ(t19.loadStep2T, 3u);
  EXPECT_EQ(tv.internal[35].currentRange, 1e-7f);
  EXPECT_EQ(tv.internal[35].loadStep4T, 3u);
  for (const RangeCombination& c : tv.internal) {
    // No row here has rules at step 1. The user table differs: its row 2 names index 0 at that
    // step.
    EXPECT_TRUE(c.rules4T[1].empty() && c.rules2T[1].empty());
    EXPECT_EQ(c.currentGain, 1);
    EXPECT_EQ(c.taOffset, 0.0);
  }
  ASSERT_EQ(tv.user.size(), 3u);
  EXPECT_EQ(tv.user[2].currentRange, 1e-6f);
  EXPECT_EQ(tv.user[2].rules4T[1], (Indices{0}));
  ASSERT_EQ(tv.highImpedance.size(), 6u);
  EXPECT_EQ(tv.highImpedance[3].loadStep4T, 2u);
  EXPECT_EQ(tv.highImpedance[4].loadStep4T, 3u);
  EXPECT_EQ(tv.highImpedance[4].voltageRange, 3.0f);
  EXPECT_EQ(tv.highImpedance[5].loadStep2T, 2u);

  for (const DeviceFamily other : {family::plx, family::wmb, family::none}) {
    const RangeTables none = rangeTablesFor(other);
    EXPECT_TRUE(none.internal.empty() && none.user.empty() && none.highImpedance.empty());
    // A family without tables has a null pointer for its defaults, so callers must test it before
    // use.
    EXPECT_EQ(familyDefaultsFor(other), nullptr);
  }
}

TEST(RangeTables, TheTvInternalShortStepMeasuresNineFourTerminalAndThreeTwoTerminalTraces) {
  const RangeTables tv = rangeTablesFor(family::tv);
  EXPECT_EQ(measuredAtShort(tv.internal, false), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 10, 11, 17}));
  EXPECT_EQ(measuredAtShort(tv.internal, true), (std::vector<std::size_t>{0, 6, 12}));
  EXPECT_EQ(measuredAtShort(tv.user, false), (std::vector<std::size_t>{0}));
}

TEST(RangeTables, TvRevisionsByCaseInsensitivePrefix) {
  struct Row {
    const char* revision;
    bool known;
    double capacitance;
    const OpenReferenceSet* reference;
  };
  // 1.3B and 1.45 match on their leading characters. An empty text and "1" fit both 1.3 and 1.4
  // and get the 1.4 values. 1.5 is unknown, with capacitance 0 and no reference.
  const Row rows[] = {
      {"1.3", true, 3.09e-13, &openReferenceSet13()}, {"1.3B", true, 3.09e-13, &openReferenceSet13()},
      {"1.4", true, 3.33e-13, &openReferenceSet14()}, {"1.45", true, 3.33e-13, &openReferenceSet14()},
      {"", true, 3.33e-13, &openReferenceSet14()},    {"1", true, 3.33e-13, &openReferenceSet14()},
      {"1.5", false, 0, nullptr},                     {"1.5x", false, 0, nullptr},
  };
  for (const Row& row : rows) {
    const TvRevisionChoice choice = tvRevisionChoice(row.revision);
    EXPECT_EQ(choice.known, row.known) << row.revision;
    EXPECT_EQ(choice.openCapacitance, row.capacitance) << row.revision;
    // Compares addresses, so openReferenceSet13 and openReferenceSet14 must return the same object
    // on each call, not a fresh copy.
    EXPECT_EQ(choice.reference, row.reference) << row.revision;
  }
}

TEST(RangeTables, OnlyTheGivenOpenReferencePointsAreKept) {
  for (const OpenReferenceSet* set : {&openReferenceSet13(), &openReferenceSet14()}) {
    EXPECT_EQ(set->pointCount, 201u);
    ASSERT_EQ(set->knownPoints.size(), 5u);
    EXPECT_FALSE(set->complete());
    // With 5 of 201 points known, points() returns nothing rather than a list with gaps.
    EXPECT_TRUE(set->points().empty());
    std::vector<std::size_t> indices;
    for (const auto& point : set->knownPoints) {
      indices.push_back(point.first);
    }
    EXPECT_EQ(indices, (std::vector<std::size_t>{0, 1, 100, 199, 200}));
  }
  EXPECT_EQ(openReferenceSet13().knownPoints[2].second, std::complex<double>(243390.49966, -17926620.214892));
  EXPECT_EQ(openReferenceSet14().knownPoints[4].second, std::complex<double>(2141.626623, -51916.413982));

  // A complete set gives every point in order.
  OpenReferenceSet complete{"test", 3, {{2, {3, -3}}, {0, {1, -1}}, {1, {2, -2}}}};
  // The pairs are given in the order 2, 0, 1, and points() puts each value at its own index.
  EXPECT_EQ(complete.points(), (std::vector<std::complex<double>>{{1, -1}, {2, -2}, {3, -3}}));
}

}  // namespace
}  // namespace qvn
