/*
 * Expands constant tables into the lists of range combinations and selects defaults, open
 * capacitance and reference points by device family and hardware revision. Each row becomes one
 * combination at the same position, and the rules name other combinations by that position, so
 * inserting or moving a row means renumbering the rules that point at shifted rows. Lists are
 * built anew for the caller, whereas defaults and reference sets are handed out as pointers or
 * references to static objects.
 */
#include "modules/impedance/range_tables.hpp"

#include <boost/algorithm/string/predicate.hpp>

namespace qvn {
namespace {

// A rule as table data: its length and up to three indices.
struct Rule {
  // Tells the kinds apart: 0 is measured directly, 1 is a copy, 3 a scaling. Elements of index
  // past size are filler zeros, not references to combination 0.
  std::uint8_t size;
  std::int8_t index[3];

  std::vector<std::int64_t> list() const { return {index, index + size}; }
};

constexpr Rule none{0, {}};
constexpr Rule copyOf(std::int8_t a) { return {1, {a, 0, 0}}; }
constexpr Rule scaled(std::int8_t a, std::int8_t b, std::int8_t c) { return {3, {a, b, c}}; }

// KRT internal: every open rule empty, load steps 2, two-terminal rules as
// the four-terminal ones.
struct KrtRow {
  float voltageRange;
  float currentRange;
  std::int64_t currentGain;
  std::int64_t voltageGain;
  Rule shortRule;
  Rule loadRule;
};

// Positions count from 0, four voltage ranges per current range. Entry 2 (0.3 V, 0.01 A) has the
// load rule scaled(1, 6, 5): the 1 V result at 0.01 A, times the ratio of the 0.3 V to the 1 V
// result at 0.001 A. The sources of each rule in this table are themselves measured directly.
constexpr KrtRow kKrtInternal[] = {
    {1.5f, 0.01f, 100, 1, none, none},
    {1.0f, 0.01f, 100, 1, none, none},
    {0.3f, 0.01f, 100, 1, none, scaled(1, 6, 5)},
    {0.05f, 0.01f, 100, 1, none, scaled(1, 7, 5)},
    {1.5f, 0.001f, 1000, 1, none, none},
    {1.0f, 0.001f, 1000, 1, none, none},
    {0.3f, 0.001f, 1000, 1, none, none},
    {0.05f, 0.001f, 1000, 1, none, none},
    {1.5f, 1e-4f, 1000, 1, scaled(10, 4, 6), scaled(10, 4, 6)},
    {1.0f, 1e-4f, 1000, 1, scaled(10, 5, 6), scaled(10, 5, 6)},
    {0.3f, 1e-4f, 1000, 1, none, none},
    {0.05f, 1e-4f, 1000, 1, none, none},
    {1.5f, 1e-5f, 1000, 10, scaled(15, 4, 7), scaled(15, 4, 7)},
    {1.0f, 1e-5f, 1000, 10, scaled(15, 5, 7), scaled(15, 5, 7)},
    {0.3f, 1e-5f, 1000, 10, scaled(15, 10, 11), scaled(15, 10, 11)},
    {0.05f, 1e-5f, 1000, 10, none, none},
};

constexpr KrtRow kKrtUser[] = {{1.0f, 0.01f, 100, 1, none, none}};

// TV internal: gains 1, every open rule empty.
struct TvInternalRow {
  float voltageRange;
  float currentRange;
  Rule short4T;
  Rule load4T;
  Rule short2T;
  Rule load2T;
  std::uint64_t loadStep4T;
  std::uint64_t loadStep2T;
};

// Six voltage ranges per current range, so position = 6 x current block + voltage place: 0.1 V at
// 1e-4 A is 6 x 2 + 3 = 15. Rules point forward as well as back, and a source may itself be
// derived: the four-terminal short of entry 18 copies entry 12, which comes from 17, 0 and 5. Load
// step 3 starts at entry 24 for four terminals but at entry 18 for two.
constexpr TvInternalRow kTvInternal[] = {
    {3.0f, 0.01f, none, none, none, none, 2, 2},
    {1.0f, 0.01f, none, none, copyOf(0), copyOf(0), 2, 2},
    {0.3f, 0.01f, none, none, copyOf(0), copyOf(0), 2, 2},
    {0.1f, 0.01f, none, scaled(2, 15, 14), copyOf(0), copyOf(0), 2, 2},
    {0.03f, 0.01f, none, scaled(2, 16, 14), copyOf(0), copyOf(0), 2, 2},
    {0.01f, 0.01f, none, scaled(2, 17, 14), copyOf(0), copyOf(0), 2, 2},
    {3.0f, 0.001f, scaled(10, 0, 4), none, none, none, 2, 2},
    {1.0f, 0.001f, scaled(10, 1, 4), none, copyOf(6), copyOf(6), 2, 2},
    {0.3f, 0.001f, scaled(10, 2, 4), none, copyOf(6), copyOf(6), 2, 2},
    {0.1f, 0.001f, scaled(10, 3, 4), scaled(8, 15, 14), copyOf(6), copyOf(6), 2, 2},
    {0.03f, 0.001f, none, scaled(8, 16, 14), copyOf(6), copyOf(6), 2, 2},
    {0.01f, 0.001f, none, scaled(8, 17, 14), copyOf(6), copyOf(6), 2, 2},
    {3.0f, 1e-4f, scaled(17, 0, 5), none, none, none, 2, 2},
    {1.0f, 1e-4f, scaled(17, 1, 5), none, copyOf(12), copyOf(12), 2, 2},
    {0.3f, 1e-4f, scaled(17, 2, 5), none, copyOf(12), copyOf(12), 2, 2},
    {0.1f, 1e-4f, scaled(17, 3, 5), none, copyOf(12), copyOf(12), 2, 2},
    {0.03f, 1e-4f, scaled(17, 4, 5), none, copyOf(12), copyOf(12), 2, 2},
    {0.01f, 1e-4f, none, none, copyOf(12), copyOf(12), 2, 2},
    {3.0f, 1e-5f, copyOf(12), scaled(20, 12, 14), copyOf(12), none, 2, 3},
    {1.0f, 1e-5f, copyOf(13), scaled(20, 13, 14), copyOf(12), copyOf(18), 2, 3},
    {0.3f, 1e-5f, copyOf(14), none, copyOf(12), copyOf(18), 2, 3},
    {0.1f, 1e-5f, copyOf(15), scaled(22, 15, 16), copyOf(12), copyOf(18), 2, 3},
    {0.03f, 1e-5f, copyOf(16), none, copyOf(12), copyOf(18), 2, 3},
    {0.01f, 1e-5f, copyOf(17), scaled(22, 17, 16), copyOf(12), copyOf(18), 2, 3},
    {3.0f, 1e-6f, copyOf(12), none, copyOf(12), none, 3, 3},
    {1.0f, 1e-6f, copyOf(13), none, copyOf(12), copyOf(24), 3, 3},
    {0.3f, 1e-6f, copyOf(14), none, copyOf(12), copyOf(24), 3, 3},
    {0.1f, 1e-6f, copyOf(15), none, copyOf(12), copyOf(24), 3, 3},
    {0.03f, 1e-6f, copyOf(16), none, copyOf(12), copyOf(24), 3, 3},
    {0.01f, 1e-6f, copyOf(17), none, copyOf(12), copyOf(24), 3, 3},
    {3.0f, 1e-7f, copyOf(12), scaled(33, 24, 27), copyOf(12), none, 3, 3},
    {1.0f, 1e-7f, copyOf(13), scaled(33, 25, 27), copyOf(12), copyOf(30), 3, 3},
    {0.3f, 1e-7f, copyOf(14), scaled(33, 26, 27), copyOf(12), copyOf(30), 3, 3},
    {0.1f, 1e-7f, copyOf(15), none, copyOf(12), copyOf(30), 3, 3},
    {0.03f, 1e-7f, copyOf(16), scaled(33, 28, 27), copyOf(12), copyOf(30), 3, 3},
    {0.01f, 1e-7f, copyOf(17), scaled(33, 29, 27), copyOf(12), copyOf(30), 3, 3},
};

// TV user and high impedance lists: 3 V, gains 1, no load rule, empty
// two-terminal rules, two-terminal load step 2.
struct TvUserRow {
  float currentRange;
  Rule short4T;
  Rule open4T;
  std::uint64_t loadStep4T;
};

// copyOf(0) means the first row of this list, not of the internal one: the 0.01 A short and open
// serve the smaller currents.
constexpr TvUserRow kTvUser[] = {
    {0.01f, none, none, 2},
    {1e-4f, copyOf(0), copyOf(0), 2},
    {1e-6f, copyOf(0), copyOf(0), 2},
};

constexpr TvUserRow kTvHighImpedance[] = {
    {0.01f, none, none, 2},         {0.001f, copyOf(0), copyOf(0), 2},
    {1e-4f, copyOf(0), copyOf(0), 2}, {1e-5f, copyOf(0), copyOf(0), 2},
    {1e-6f, copyOf(0), copyOf(0), 3}, {1e-7f, copyOf(0), copyOf(0), 3},
};

RangeCombination combination(float voltageRange, float currentRange, std::int64_t currentGain,
                             std::int64_t voltageGain) {
  RangeCombination c{};
  c.voltageRange = voltageRange;
  c.currentRange = currentRange;
  c.currentGain = currentGain;
  c.voltageGain = voltageGain;
  // 0.01 A x 100 V/A x 1 gives 1 V; 1e-5 A x 1000 V/A x 10 gives 0.1 V. With the TV gains of 1 the
  // number equals the current range.
  c.currentInputRange = currentRange * static_cast<float>(currentGain) * static_cast<float>(voltageGain);
  c.taOffset = 0.0;
  // KRT rows keep both steps, TV user rows replace only the four-terminal one, and TV internal
  // rows replace both.
  c.loadStep4T = 2;
  c.loadStep2T = 2;
  return c;
}

template <std::size_t N>
RangeCombinations krtList(const KrtRow (&rows)[N]) {
  RangeCombinations list;
  for (const KrtRow& row : rows) {
    RangeCombination c = combination(row.voltageRange, row.currentRange, row.currentGain, row.voltageGain);
    c.rules4T[0] = row.shortRule.list();
    c.rules4T[2] = row.loadRule.list();
    // Has to follow the two assignments above, since it copies the rules as they stand here.
    c.rules2T = c.rules4T;
    list.push_back(std::move(c));
  }
  return list;
}

RangeCombinations tvInternalList() {
  RangeCombinations list;
  for (const TvInternalRow& row : kTvInternal) {
    RangeCombination c = combination(row.voltageRange, row.currentRange, 1, 1);
    c.rules4T[0] = row.short4T.list();
    c.rules4T[2] = row.load4T.list();
    c.rules2T[0] = row.short2T.list();
    c.rules2T[2] = row.load2T.list();
    c.loadStep4T = row.loadStep4T;
    c.loadStep2T = row.loadStep2T;
    list.push_back(std::move(c));
  }
  return list;
}

template <std::size_t N>
RangeCombinations tvUserList(const TvUserRow (&rows)[N]) {
  RangeCombinations list;
  for (const TvUserRow& row : rows) {
    RangeCombination c = combination(3.0f, row.currentRange, 1, 1);
    c.rules4T[0] = row.short4T.list();
    c.rules4T[1] = row.open4T.list();
    c.loadStep4T = row.loadStep4T;
    list.push_back(std::move(c));
  }
  return list;
}

constexpr FamilyDefaults kKrtDefaults{1000.0, 100000000.0, 201, 2e-14, 6.57e-15, 5e10, 1, 0, 0};
constexpr FamilyDefaults kTvDefaults{80.0, 10000000.0, 201, 3.33e-13, 6.57e-15, 1e14, 0, 0, 0};
// Takes the place of the 3.33e-13 in kTvDefaults for revisions that start with "1.3".
constexpr double kTvOpenCapacitance13 = 3.09e-13;

}  // namespace

std::vector<std::complex<double>> OpenReferenceSet::points() const {
  // Completeness is a comparison of counts, so knownPoints must name each index once; a duplicate
  // would pass while another point stayed zero. With 5 of 201 points, the two sets below give an
  // empty vector.
  if (!complete()) {
    return {};
  }
  std::vector<std::complex<double>> values(pointCount);
  for (const auto& [index, value] : knownPoints) {
    // at() throws std::out_of_range for an index of pointCount or more instead of writing past the
    // end.
    values.at(index) = value;
  }
  return values;
}

// Only these points of the two sets are known.
const OpenReferenceSet& openReferenceSet13() {
  // Built on the first call and kept until program exit, so a pointer to it in a TvRevisionChoice
  // stays valid.
  static const OpenReferenceSet set{"1.3",
                                    201,
                                    {{0, {27798438.482721, -6172510269.605996}},
                                     {1, {26214154.262683, -5821822426.363943}},
                                     {100, {243390.49966, -17926620.214892}},
                                     {199, {3496.861659, -56466.512887}},
                                     {200, {3408.314895, -53241.559252}}}};
  return set;
}

const OpenReferenceSet& openReferenceSet14() {
  static const OpenReferenceSet set{"1.4",
                                    201,
                                    {{0, {98096604.616587, -5916279822.517369}},
                                     {1, {74480963.058932, -5582498263.20686}},
                                     {100, {303254.898441, -17228657.970168}},
                                     {199, {2161.076182, -55055.800473}},
                                     {200, {2141.626623, -51916.413982}}}};
  return set;
}

RangeTables rangeTablesFor(DeviceFamily family) {
  switch (family) {
    case family::krt:
      return {krtList(kKrtInternal), krtList(kKrtUser), {}};
    case family::tv:
      return {tvInternalList(), tvUserList(kTvUser), tvUserList(kTvHighImpedance)};
    default:
      return {};
  }
}

// Null for families other than KRT and TV, so test the result before use; it points to a constant
// that the caller does not own.
const FamilyDefaults* familyDefaultsFor(DeviceFamily family) {
  switch (family) {
    case family::krt:
      return &kKrtDefaults;
    case family::tv:
      return &kTvDefaults;
    default:
      return nullptr;
  }
}

// Whatever follows the prefix is ignored, so "1.3.2" and "1.30" both select the 1.3 values. An
// empty text or one such as "2.0" falls through to the last return and gets the 1.4 values.
TvRevisionChoice tvRevisionChoice(const std::string& revision) {
  if (boost::algorithm::istarts_with(revision, "1.3")) {
    return {true, kTvOpenCapacitance13, &openReferenceSet13()};
  }
  if (boost::algorithm::istarts_with(revision, "1.4")) {
    return {true, kTvDefaults.openCapacitance, &openReferenceSet14()};
  }
  if (boost::algorithm::istarts_with(revision, "1.5")) {
    // Test known first: when it is false, the 0.0 and the null pointer are not values to apply.
    return {false, 0.0, nullptr};
  }
  return {true, kTvDefaults.openCapacitance, &openReferenceSet14()};
}

}  // namespace qvn
