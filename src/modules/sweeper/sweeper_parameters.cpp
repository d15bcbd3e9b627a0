/*
 * Defines the sweeper's parameters as constant records and builds from them the list that
 * describes each by path, type text and read-only mark. The numeric records give a name, the lower
 * and upper limit, two texts, the default and the access flag. The list takes names and flags from
 * the records, so a change there carries over, while a new record has to be added to the list by
 * hand.
 */
#include "modules/sweeper/sweeper_parameters.hpp"

#include <limits>
#include <string>

namespace qvn::sweeper_params {
namespace {

// lowest() and not min(), which for a double is the smallest positive normal value and would shut
// out zero and negative numbers.
constexpr double kLowest = std::numeric_limits<double>::lowest();
constexpr double kHighest = std::numeric_limits<double>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

}  // namespace

const ModuleStringRecord kDevice{"device", "", Normal};
const ModuleStringRecord kGridNode{"gridnode", "oscs/0/freq", Normal};
// Start and stop have the same open range and are not tied to each other here, so a start above
// the stop is allowed and gives a descending grid.
const DoubleRecord kStart{"start", kLowest, kHighest, "", "", 1000, Normal};
const DoubleRecord kStop{"stop", kLowest, kHighest, "", "", 1000000, Normal};
const IntRecord kLoopCount{"loopcount", 1, 1000, "", "", 1, Normal};
const IntRecord kEndless{"endless", 0, 1, "", "", 0, Normal};
// The lower limit of 2 agrees with checkValidNumPoints, so a count within these limits passes that
// check.
const IntRecord kSampleCount{"samplecount", 2, 100000, "", "", 100, Normal};
const DoubleRecord kSettlingTime{"settling/time", 0, 31536000, "", "", 0, Normal};
const DoubleRecord kSettlingTc{"settling/tc", 0, 1000000, "", "", 5, Normal};
// The lower limit lies above zero, so an inaccuracy of exactly 0 is out of range.
const DoubleRecord kSettlingInaccuracy{"settling/inaccuracy", 1e-15, 0.1, "", "", 0.01, Normal};
const IntRecord kXMapping{"xmapping", 0, 1, "", "", 0, Normal};
const IntRecord kPhaseUnwrap{"phaseunwrap", 0, 1, "", "", 0, Normal};
const IntRecord kScan{"scan", 0, 3, "", "", 0, Normal};
const IntRecord kOrder{"order", 0, 8, "", "", 0, Normal};
// This range admits zero and negative values, unlike that of maxbandwidth.
const DoubleRecord kBandwidth{"bandwidth", kLowest, kHighest, "", "", 100, Normal};
const DoubleRecord kMaxBandwidth{"maxbandwidth", 0, 600000000, "", "", 1250000, Normal};
const IntRecord kBandwidthOverlap{"bandwidthoverlap", 0, 1, "", "", 0, Normal};
const DoubleRecord kOmegaSuppression{"omegasuppression", 0, 1000, "", "", 60, Normal};
const DoubleRecord kAveragingTc{"averaging/tc", 0, kHighest, "", "", 5, Normal};
const IntRecord kAveragingSample{"averaging/sample", 1, kInt64Max, "", "", 1, Normal};
const DoubleRecord kAveragingTime{"averaging/time", 0, 31536000, "", "", 0.001, Normal};
const IntRecord kBandwidthControl{"bandwidthcontrol", 0, 2, "", "", 2, Normal};
const IntRecord kSincFilter{"sincfilter", 0, 1, "", "", 0, Normal};
const IntRecord kClearHistory{"clearhistory", 0, 1, "", "", 0, Normal};
const IntRecord kHistoryLength{"historylength", 0, 1000000, "", "", 100000, Normal};
// The one record that is read-only. Its default is NaN, which compares unequal even to itself, so
// test for it with std::isnan.
const DoubleRecord kRemainingTime{"remainingtime", kLowest, kHighest, "", "", kNaN, ReadOnly};
const IntRecord kAwgControl{"awgcontrol", 0, 1, "", "", 0, Normal};
const IntRecord kFilterMode{"filtermode", 0, 1, "", "", 0, Normal};

}  // namespace qvn::sweeper_params

namespace qvn {
namespace {

const char* const kString = "String";
const char* const kDouble = "Double";
const char* const kInteger = "Integer (64 bit)";

// Uses only the name and the flags, which lets it serve string, double and integer records alike.
// The type text is not derived from the record: the caller must pass the one that fits. The mask
// finds the ReadOnly bit even when other bits are set; "device" becomes "/device".
template <class Record>
ModuleParamDescriptionEntry entryOf(const Record& record, const char* typeName) {
  return {std::string("/") + record.name, typeName, (record.flags & ReadOnly) != 0};
}

}  // namespace

const std::vector<ModuleParamDescriptionEntry>& sweeperParameterEntries() {
  using namespace sweeper_params;
  // Built once, on the first call, and kept until the program ends, so callers may hold the
  // reference. The first call reads the records above and must come after their initialization,
  // which a static initializer in another source file cannot count on. The 28 records and the 7
  // save entries make up the 35 the header states, and their order here is the order listed.
  static const std::vector<ModuleParamDescriptionEntry> entries = {
      entryOf(kDevice, kString),
      entryOf(kGridNode, kString),
      entryOf(kStart, kDouble),
      entryOf(kStop, kDouble),
      entryOf(kLoopCount, kInteger),
      entryOf(kEndless, kInteger),
      entryOf(kSampleCount, kInteger),
      entryOf(kSettlingTime, kDouble),
      entryOf(kSettlingTc, kDouble),
      entryOf(kSettlingInaccuracy, kDouble),
      entryOf(kXMapping, kInteger),
      entryOf(kPhaseUnwrap, kInteger),
      entryOf(kScan, kInteger),
      entryOf(kOrder, kInteger),
      entryOf(kBandwidth, kDouble),
      entryOf(kMaxBandwidth, kDouble),
      entryOf(kBandwidthOverlap, kInteger),
      entryOf(kOmegaSuppression, kDouble),
      entryOf(kAveragingTc, kDouble),
      entryOf(kAveragingSample, kInteger),
      entryOf(kAveragingTime, kDouble),
      entryOf(kBandwidthControl, kInteger),
      entryOf(kSincFilter, kInteger),
      entryOf(kClearHistory, kInteger),
      entryOf(kHistoryLength, kInteger),
      entryOf(kRemainingTime, kDouble),
      entryOf(kAwgControl, kInteger),
      entryOf(kFilterMode, kInteger),
      // The module saves' parameters.
      {"/save/fileformat", kInteger, false},
      {"/save/directory", kString, false},
      {"/save/filename", kString, false},
      {"/save/csvseparator", kString, false},
      {"/save/csvlocale", kString, false},
      {"/save/save", kInteger, false},
      {"/save/saveonread", kInteger, false},
  };
  return entries;
}

}  // namespace qvn
