/*
 * Builds small chunks in memory and checks how the column functions split them into named vectors,
 * one map per element type. A record's fields are spread over several maps, so a test asks for the
 * same chunk under different types and compares names, values and lengths. The helpers at the top
 * gather names over all element types and make scope shots whose sample values can be worked out
 * from the timestamp. No HDF5 file is written here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "save/hdf5/hdf5_columns.hpp"
#include "save/hdf5/hdf5_headers.hpp"

namespace qvn {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Names come out in the map's iteration order, and the ElementsAre checks below expect that to be
// alphabetical.
template <class T>
std::vector<std::string> names(const ColumnMap<T>& columns) {
  std::vector<std::string> result;
  for (const auto& [name, column] : columns) {
    result.push_back(name);
  }
  return result;
}

// Every column name the splits of R produce, over all element types.
template <class R>
std::multiset<std::string> allNames(const qvDataChunk<R>& chunk) {
  // A multiset, so a name produced under two element types is counted twice and fails the
  // comparison with the field list; a set would hide it.
  std::multiset<std::string> result;
  forEachColumnType([&](auto tag) {
    using T = typename decltype(tag)::type;
    for (const std::string& name : names(ColumnLayout<R>::template columns<T>(chunk))) {
      result.insert(name);
    }
  });
  return result;
}

// Gives the list the same type as allNames, so the comparison ignores the order of the list but
// still counts duplicates.
template <std::size_t N>
std::multiset<std::string> listed(const std::array<std::string_view, N>& list) {
  return {list.begin(), list.end()};
}

// The low two bits of format pick the vector that is filled: 0 is int16, 1 is int32, anything else
// float. Higher bits are only stored, so format 4 still fills int16. Values encode shot and
// position: scopeShot(2, 0, 3) holds -200, -201, -202, negated in the int16 case alone.
CoreScopeWave scopeShot(std::uint64_t timestamp, std::uint8_t format, std::size_t samples) {
  CoreScopeWave wave;
  wave.timestamp = timestamp;
  wave.sampleformat = format;
  wave.channeloffset = {0.5, 1.5, 2.5, 3.5};
  wave.samplecount = static_cast<std::uint32_t>(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    const auto v = static_cast<int>(timestamp * 100 + i);
    (format & 3) == 0 ? wave.int16Samples.push_back(static_cast<std::int16_t>(-v))
    : (format & 3) == 1 ? wave.int32Samples.push_back(v) : wave.floatSamples.push_back(0.5F * v);
  }
  return wave;
}

TEST(HDF5Columns, EachSplitGivesEveryNameOfItsFieldListOnce) {
  qvDataChunk<CoreDemodSample> demods(CoreDemodSample{});
  EXPECT_EQ(allNames(demods), listed(hdf5::demodFieldNames));
  qvDataChunk<CoreImpedanceSample> impedances(CoreImpedanceSample{});
  EXPECT_EQ(allNames(impedances), listed(hdf5::impedanceFieldNames));
  qvDataChunk<CoreScopeWave> shots(scopeShot(1, 2, 3));
  EXPECT_EQ(allNames(shots), listed(hdf5::scopeFieldNames));
  EXPECT_EQ(allNames(qvDataChunk<CoreDouble>(CoreDouble{})),
            (std::multiset<std::string>{"timestamp", "value"}));
  EXPECT_EQ(allNames(qvDataChunk<CoreString>(CoreString{})),
            (std::multiset<std::string>{"timestamp", "value"}));
}

TEST(HDF5Columns, EmptyDemodulatorChunkGivesEveryNameEmpty) {
  const qvDataChunk<CoreDemodSample> chunk;
  const auto doubles = makeDemodSampleColumns<double>(chunk);
  EXPECT_THAT(names(doubles), ElementsAre("auxin0", "auxin1", "frequency", "phase", "x", "y"));
  const auto words = makeDemodSampleColumns<std::uint64_t>(chunk);
  EXPECT_THAT(names(words), ElementsAre("dio", "timestamp", "trigger"));
  for (const auto& [name, column] : doubles) {
    EXPECT_THAT(column, IsEmpty()) << name;
  }
  // A type that no demodulator field uses gives a map without entries, unlike the types above,
  // whose columns are present but hold no values.
  EXPECT_THAT(makeDemodSampleColumns<std::uint32_t>(chunk), IsEmpty());
}

TEST(HDF5Columns, SampleRecordsKeepWidthsAndSigns) {
  CoreDemodSample demod;
  demod.timestamp = 42;
  demod.trigger = 0xFFFFFFFFU;
  demod.dio = 3;
  demod.x = 1.25;
  // The 32-bit trigger is widened to 64 bits here and must be zero-extended: all bits set has to
  // read 4294967295, not a 64-bit value with every bit set.
  const auto words = makeDemodSampleColumns<std::uint64_t>(qvDataChunk<CoreDemodSample>(demod));
  EXPECT_THAT(words.at("trigger"), ElementsAre(4294967295ULL));
  EXPECT_THAT(words.at("timestamp"), ElementsAre(42U));
  EXPECT_THAT(makeDemodSampleColumns<double>(qvDataChunk<CoreDemodSample>(demod)).at("x"),
              ElementsAre(1.25));

  CoreImpedanceSample impedance;
  impedance.trigger = 0xFFFFFFFFU;
  impedance.z = {2.0, -3.0};
  const qvDataChunk<CoreImpedanceSample> impedances(impedance);
  // The impedance trigger keeps its 32 bits, so it is found under uint32 and not among 64-bit
  // words as for the demodulator.
  EXPECT_THAT(makeImpedanceSampleColumns<std::uint32_t>(impedances).at("trigger"),
              ElementsAre(0xFFFFFFFFU));
  const auto parts = makeImpedanceSampleColumns<double>(impedances);
  EXPECT_THAT(parts.at("realz"), ElementsAre(2.0));
  EXPECT_THAT(parts.at("imagz"), ElementsAre(-3.0));

  qvDataChunk<CoreInteger> integers;
  integers.samples = {CoreInteger(-5), CoreInteger(7)};
  integers.samples[0].timestamp = 10;
  integers.samples[1].timestamp = 20;
  qvDataChunk<CoreDouble> doubles;
  doubles.samples = {CoreDouble(10, 0.5), CoreDouble(20, 1.5)};
  EXPECT_THAT((makeTimestampValueColumns<std::int64_t, CoreInteger>(integers).at("value")),
              ElementsAre(-5, 7));
  // Under uint64 both record types give the timestamp column alone. The maps are equal although
  // the values differ, because values appear only under their own type, int64 for integers.
  EXPECT_EQ((makeTimestampValueColumns<std::uint64_t, CoreInteger>(integers)),
            (makeTimestampValueColumns<std::uint64_t, CoreDouble>(doubles)));
  EXPECT_THAT((makeTimestampValueColumns<double, CoreInteger>(integers)), IsEmpty());
}

TEST(HDF5Columns, EveryScopeShotOfAChunkIsSplitInItsOwnSampleType) {
  qvDataChunk<CoreScopeWave> chunk;
  chunk.samples = {scopeShot(1, 0, 2), scopeShot(2, 0, 3), scopeShot(3, 4, 1)};
  EXPECT_THAT(makeScopeWaveColumns<std::uint64_t>(chunk).at("timestamp"), ElementsAre(1, 2, 3));
  // Four channel offsets per shot are appended one after another: 3 shots give 12 values, with no
  // padding between shots.
  EXPECT_EQ(makeScopeWaveColumns<double>(chunk).at("channeloffset").size(), 12U);
  EXPECT_THAT(makeScopeWaveColumns<std::uint8_t>(chunk).at("sampleformat"), ElementsAre(0, 0, 4));
  EXPECT_THAT(makeScopeWaveColumns<std::int16_t>(chunk).at("wave"),
              ElementsAre(-100, -101, -200, -201, -202, -300));
  // The shots hold int16 samples, so the float map has no "wave" entry at all, just the scaling.
  EXPECT_THAT(names(makeScopeWaveColumns<float>(chunk)), ElementsAre("channelscaling"));
  EXPECT_THAT(makeScopeWaveColumns<std::int32_t>(chunk), IsEmpty());

  // Format 2 adds a float shot to three int16 shots. One "wave" column cannot hold both, so the
  // split must raise and not drop samples.
  chunk.samples.push_back(scopeShot(4, 2, 1));
  try {
    makeScopeWaveColumns<float>(chunk);
    FAIL() << "mixed sample types were split";
  } catch (const QVAPIException& e) {
    EXPECT_STREQ(e.what(), "Scope shots of one chunk hold 'int16' and 'float' samples.");
  }
}

TEST(HDF5Columns, SweeperSignalsOfEveryWaveWithOneTimestampEach) {
  CoreSweeperWave first;
  first.timestamp = 77;
  first.signalMap = {{"grid", {1.0, 2.0}}, {"r", {0.1, 0.2}}};
  // The signal named "timestamp" clashes with the wave's own timestamp. The wave's wins: the
  // column reads 77, 78, one entry per wave, and not 1, 2, 1, 2.
  first.integerSignalMap = {{"count", {5, 6}}, {"timestamp", {1, 2}}};
  CoreSweeperWave second = first;
  second.timestamp = 78;
  second.signalMap["grid"] = {3.0, 4.0};
  qvDataChunk<CoreSweeperWave> chunk;
  chunk.samples = {first, second};
  const auto words = makeSweeperWaveColumns<std::uint64_t>(chunk);
  EXPECT_THAT(names(words), ElementsAre("count", "timestamp"));
  EXPECT_THAT(words.at("timestamp"), ElementsAre(77, 78));
  // Signals of successive waves are joined in chunk order, two values from each wave.
  EXPECT_THAT(words.at("count"), ElementsAre(5, 6, 5, 6));
  EXPECT_THAT(makeSweeperWaveColumns<double>(chunk).at("grid"), ElementsAre(1.0, 2.0, 3.0, 4.0));
}

}  // namespace
}  // namespace qvn
