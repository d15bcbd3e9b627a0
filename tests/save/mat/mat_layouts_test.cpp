/*
 * Turns single chunks of node data into MAT elements in memory and checks the shape, field names
 * and values of the result, without writing a file. Small helpers build chunks and find a field or
 * its dimensions in the returned struct by position among its children. Where a layout has to
 * depart from the plain case, the tests also capture the log and compare the exact warnings in
 * order. The last test goes through the visitor, which picks the conversion by node type and may
 * end with no element.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nodedata/qv_data.hpp"
#include "save/mat/mat_layouts.hpp"
#include "save/mat/mat_matrices.hpp"
#include "save/mat/mat_visitor.hpp"
#include "save/mat/mat_test_support.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

const MATStruct& asStruct(const MATElement& element) {
  // Casting to a reference throws if the element is no struct, so a wrong element type ends the
  // test instead of being read as one.
  return dynamic_cast<const MATStruct&>(*element);
}

// The element of field `name` of struct element `e`.
const MATBase& field(const MATElement& element, const std::string& name, std::size_t e = 0) {
  const MATStruct& s = asStruct(element);
  for (std::size_t k = 0; k < s.fieldNames.size(); ++k) {
    if (s.fieldNames[k] == name) {
      // Values are stored record by record after the struct's leading children. With 3 fields,
      // field 1 of record 1 is at firstField + 1 * 3 + 1, the fifth value.
      return *s.children.at(s.firstField + e * s.fieldCount + k);
    }
  }
  throw std::out_of_range("no field " + name);
}

std::pair<int, int> dimensionsOf(const MATBase& element) {
  // The dimensions are the second child of a matrix, right after its flags.
  const auto& d = dynamic_cast<const MATDimension&>(*element.children.at(1));
  return {d.rows, d.cols};
}

CoreScopeWave scopeRecord(std::uint8_t sampleformat) {
  CoreScopeWave wave;
  wave.timestamp = 4711;
  wave.enabledchannels = 2;
  wave.samplecount = 5;
  wave.sampleformat = sampleformat;
  // Ten values match the header: 5 samples for each of 2 enabled channels. Tests resize this to
  // break the match.
  wave.int16Samples.resize(10);
  return wave;
}

template <class T>
qvDataChunk<T> chunkOf(std::vector<T> samples) {
  qvDataChunk<T> chunk;
  chunk.samples = std::move(samples);
  return chunk;
}

TEST(MatLayoutsTest, StatusWarnsOfDataLossThenOfTimestampsOncePerChunk) {
  test::LogCapture log(logging::warning);
  qvDataChunk<CoreDemodSample> chunk;
  chunk.dataloss = true;
  chunk.invalidtimestamp = true;
  // The chunk has no samples at all, so both warnings come from its status flags alone.
  chunkToMAT(chunk, false);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "Data loss detected. Check data loss indicators.",
                                "Timestamp delta detected. Timestamp data may be invalid."}));
}

TEST(MatLayoutsTest, ScopeRecordOfAnotherSizeIsWrittenAsItsRowWithAWarning) {
  test::LogCapture log(logging::warning);
  CoreScopeWave wave = scopeRecord(0);
  wave.int16Samples.resize(7);
  const MATElement element = chunkToMAT(chunkOf<CoreScopeWave>({wave}), true);
  EXPECT_EQ(dimensionsOf(field(element, "wave")), std::make_pair(1, 7));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "Scope record with time stamp 4711 holds 7 samples, not the 5 x 2 "
                                "its header gives; written as a 1 x 7 row."}));
  // With the full 10 values this format gives 2 x 5, the channels as rows, where the warning above
  // names 5 x 2 for format 0.
  EXPECT_EQ(dimensionsOf(field(chunkToMAT(chunkOf<CoreScopeWave>({scopeRecord(4)}), true), "wave")),
            std::make_pair(2, 5));
}

TEST(MatLayoutsTest, ScopeSampleFormatThreeFailsOnlyInTheTimestampedLayout) {
  // 7 has the same two low bits as 3 and is refused in the same way; the message gives the whole
  // value.
  for (std::uint8_t format : {3, 7}) {
    const auto chunk = chunkOf<CoreScopeWave>({scopeRecord(format)});
    EXPECT_EQ(test::errorOf([&] { chunkToMAT(chunk, true); }),
              "Not supported scope sample format " + std::to_string(format));
    EXPECT_EQ(dimensionsOf(field(chunkToMAT(chunk, false), "wave")), std::make_pair(1, 10));
  }
}

TEST(MatLayoutsTest, TakenSignalNamesGetTheNextFreeNumberWithAWarning) {
  test::LogCapture log(logging::warning);
  CoreSweeperWave wave;
  // 'flags' is also a fixed field of the layout. Its next candidate 'flags_2' belongs to a signal
  // of that name, so it becomes 'flags_3'. The two maps share the name 'flags_2', so one of those
  // signals moves on to 'flags_2_2'.
  wave.signalMap["flags"] = {1.0};
  wave.signalMap["flags_2"] = {2.0};
  wave.integerSignalMap["flags_2"] = {3};
  CoreAdvisorWave advisor;
  advisor.signalMap["timestamp"] = {4.0};
  EXPECT_EQ(asStruct(chunkToMAT(chunkOf<CoreSweeperWave>({wave}), false)).fieldNames,
            (std::vector<std::string>{"header", "timestamp", "samplecount", "flags", "sampleformat",
                                      "sweepmode", "bandwidthmode", "flags_3", "flags_2",
                                      "flags_2_2"}));
  // The names are copied, because the element they belong to is gone at the end of this statement.
  const auto advisorFields = asStruct(chunkToMAT(chunkOf<CoreAdvisorWave>({advisor}), false)).fieldNames;
  EXPECT_EQ(std::count(advisorFields.begin(), advisorFields.end(), "timestamp_2"), 1);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "Signal 'flags' of a sweeper result is written as field 'flags_3': its name is taken.",
                "Signal 'flags_2' of a sweeper result is written as field 'flags_2_2': its name is "
                "taken.",
                "Signal 'timestamp' of an advisor result is written as field 'timestamp_2': its name "
                "is taken."}));
}

TEST(MatLayoutsTest, RecordWithMoreSignalsThanTheFirstKeepsEachUnderItsOwnName) {
  CoreSpectrumWave first;
  first.signalMap["b"] = {1.0};
  CoreSpectrumWave second;
  second.signalMap["a"] = {2.0};
  second.signalMap["b"] = {3.0};
  const MATElement element = chunkToMAT(chunkOf<CoreSpectrumWave>({first, second}), false);
  EXPECT_EQ(asStruct(element).fieldNames.back(), "b");
  // The fields cover the signals of both records. The first record has no 'a' and gets an empty 0
  // x 0 matrix there; matching by position instead of name would put the 2.0 of the second record
  // under 'b'.
  EXPECT_EQ(dimensionsOf(field(element, "a", 0)), std::make_pair(0, 0));
  const auto& b = dynamic_cast<const MATArray<double>&>(field(element, "b", 1));
  EXPECT_EQ(b.realData, std::vector<double>{3.0});
}

TEST(MatLayoutsTest, VisitorLeavesNodesWithoutAnElementEmptyAndSaysWhy) {
  struct Case {
    const char* what;
    std::shared_ptr<QvNode> node;
    bool neverReceived;
  };
  auto emptyDouble = std::make_shared<qvData<CoreDouble>>(true);
  emptyDouble->chunks().push_back(std::make_shared<qvDataChunk<CoreDouble>>());
  auto emptyString = std::make_shared<qvData<CoreString>>(true);
  emptyString->chunks().push_back(std::make_shared<qvDataChunk<CoreString>>());
  auto emptyBytes = std::make_shared<qvData<std::string>>(false);
  emptyBytes->chunks().push_back(std::make_shared<qvDataChunk<std::string>>());
  auto wmb = std::make_shared<qvData<WmbDemodulatorVectorData>>(true);
  // This chunk is given a value, so the missing element is due to the type and neverReceived stays
  // false.
  wmb->chunks().push_back(std::make_shared<qvDataChunk<WmbDemodulatorVectorData>>(
      WmbDemodulatorVectorData{}));
  const std::vector<Case> cases = {
      {"double never received", emptyDouble, true},
      {"string never received", emptyString, true},
      {"byte array never received", emptyBytes, true},
      {"WMB vector", wmb, false},
  };
  for (const Case& c : cases) {
    // A new visitor for each node, so that no result or flag is carried over from the case before.
    MATVisitor visitor;
    c.node->accept(visitor);
    EXPECT_EQ(visitor.result, nullptr) << c.what;
    EXPECT_EQ(visitor.neverReceived, c.neverReceived) << c.what;
  }
}

}  // namespace
}  // namespace qvn
