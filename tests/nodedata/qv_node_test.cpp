/*
 * Checks behaviour of data nodes for several sample types: path handling, the origin check before
 * an append, reading the newest value, trimming a chunk to a start time, stamping and splitting.
 * The tests build a node, put samples straight into its chunks and then call the method under
 * test. A chunk has to exist first, so growBy or a constructor value comes before the samples are
 * touched. Where a method takes a timestamp by reference, both its result and the value it writes
 * back are compared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "nodedata/node_test_support.hpp"
#include "nodedata/split_marker.hpp"

namespace qvn {
namespace {

using test::messageOf;

TEST(QvNodeTest, SetPathStoresLowerCase) {
  qvData<CoreDouble> node(false);
  node.setPath(std::string("/DEV1/Demods/0/Sample"));
  EXPECT_EQ(node.path(), "/dev1/demods/0/sample");
  node.setPath("/DEV1234/DEMODS/0/SAMPLE");
  EXPECT_EQ(node.path(), "/dev1234/demods/0/sample");
  // A null pointer clears the path stored before it; the cast gives it the type const char*.
  node.setPath(static_cast<const char*>(nullptr));
  EXPECT_EQ(node.path(), "");
}

TEST(QvNodeTest, CheckAppendOriginAcceptsOwnPathInAnyCase) {
  struct Case {
    const char* nodePath;
    const char* origin;
    const char* message;
  };
  // A node without a path accepts a named origin as well as an empty one. Otherwise the whole path
  // has to match apart from case, so a longer path that merely starts with the node's own is
  // refused, and an empty origin gets a message of its own.
  const Case cases[] = {
      {"", "/dev1/demods/0/sample", ""},
      {"", "", ""},
      {"/dev1/demods/0/sample", "/DEV1/DEMODS/0/SAMPLE", ""},
      {"/dev1/demods/0/sample", "/dev1/demods/0/sample", ""},
      {"/dev1/demods/0/sample", "/dev1/demods/1/sample",
       "Attempting to append data from node `/dev1/demods/1/sample' to node "
       "'/dev1/demods/0/sample'."},
      {"/dev1/demods/0/sample", "/dev1/demods/0/sample/x",
       "Attempting to append data from node `/dev1/demods/0/sample/x' to node "
       "'/dev1/demods/0/sample'."},
      {"/dev1/demods/0/sample", "",
       "Attempting to append data to node '/dev1/demods/0/sample' from unspecified origin."},
  };
  for (const Case& c : cases) {
    qvData<CoreDemodSample> node(true);
    node.setPath(c.nodePath);
    EXPECT_EQ(messageOf<Exception>([&] { node.checkAppendOrigin(c.origin); }), c.message)
        << c.nodePath << " <- " << c.origin;
    EXPECT_EQ(messageOf<Exception>([&] { node.checkAppendOrigin(std::string(c.origin)); }),
              c.message);
  }
}

TEST(QvNodeTest, LastValueAsDoubleReadsTheLastChunkOrElseTheLastSample) {
  // Without a chunk the value comes from the default last sample: NaN for a double, 0 for an
  // integer.
  EXPECT_TRUE(std::isnan(qvData<CoreDouble>(false).lastValueAsDouble()));
  EXPECT_EQ(qvData<CoreInteger>(false).lastValueAsDouble(), 0.0);

  qvData<CoreDouble> single(false, CoreDouble(2.5));
  EXPECT_EQ(single.lastValueAsDouble(), 2.5);
  // The constructor value went into a chunk and not into lastSample, which still has its NaN
  // default.
  EXPECT_TRUE(std::isnan(single.lastSample().value));

  qvData<CoreInteger> integers(false, CoreInteger(7));
  integers.lastChunk().samples.push_back(CoreInteger(-5));
  EXPECT_EQ(integers.lastValueAsDouble(), -5.0);

  qvData<CoreDouble> emptied(false, CoreDouble(1.0));
  emptied.lastSample() = CoreDouble(8.25);
  // growBy leaves an empty chunk at the end. The value then comes from lastSample, 8.25, and not
  // from the 1.0 in the chunk before it.
  emptied.growBy(1);
  EXPECT_EQ(emptied.lastValueAsDouble(), 8.25);
}

TEST(QvNodeTest, DropSamplesBeforeAlignsTheDemodulatorChunkStart) {
  struct Case {
    bool fill;
    std::uint64_t mindelta;
    bool invalid;
    std::uint64_t timestamp;
    bool result;
    std::uint64_t timestampAfter;
    std::vector<std::uint64_t> left;
  };
  const std::vector<std::uint64_t> all{100, 110, 120};
  // Without filling, the start moves up to the first stamp not before the request: 105 gives 110.
  // With filling and a step of 10 it moves down to the grid: (115 - 100) / 10 is 1, so the sample
  // at 110 stays; 129 falls to 120, while 130 lies past the end. A zero step or an invalid
  // timestamp turns the grid off, so 115 gives 120. A request of 95 returns false yet moves the
  // timestamp to 100.
  const Case cases[] = {
      {false, 0, false, 95, false, 100, all},
      {false, 0, false, 100, true, 100, all},
      {false, 0, false, 105, true, 110, {110, 120}},
      {false, 0, false, 120, true, 120, {120}},
      {false, 0, false, 121, false, 121, all},
      {true, 10, false, 115, true, 110, {110, 120}},
      {true, 10, false, 129, true, 120, {120}},
      {true, 10, false, 130, false, 130, all},
      {true, 0, false, 115, true, 120, {120}},
      {true, 10, true, 115, true, 120, {120}},
  };
  for (const Case& c : cases) {
    qvData<CoreDemodSample> node(true);
    node.growBy(1);
    auto& chunk = node.lastChunk();
    for (std::uint64_t t : all) {
      chunk.samples.push_back(test::sampleAt<CoreDemodSample>(t));
    }
    chunk.fillMissingSamples = c.fill;
    chunk.mindelta = c.mindelta;
    chunk.invalidtimestamp = c.invalid;
    std::uint64_t timestamp = c.timestamp;
    EXPECT_EQ(node.dropSamplesBefore(timestamp), c.result) << c.timestamp;
    EXPECT_EQ(timestamp, c.timestampAfter) << c.timestamp;
    std::vector<std::uint64_t> left;
    for (const auto& sample : chunk.samples) {
      left.push_back(sample.timestamp);
    }
    EXPECT_EQ(left, c.left) << c.timestamp;
  }

  // Having no chunk is an error, but an empty chunk just returns false and leaves the timestamp
  // alone.
  qvData<CoreDemodSample> bare(true);
  std::uint64_t timestamp = 5;
  EXPECT_EQ(messageOf<QVAPIException>([&] { bare.dropSamplesBefore(timestamp); }),
            "Accessing last data chunk on empty data.");
  bare.growBy(1);
  EXPECT_FALSE(bare.dropSamplesBefore(timestamp));
  EXPECT_EQ(timestamp, 5U);
}

// Alignment of a chunk that keeps growing between calls, with stamps out of
// order: the kept samples start at the first stamp not before the asked one.
TEST(QvNodeTest, DropSamplesBeforeFindsTheFirstLaterStampInAGrowingChunk) {
  struct Step {
    std::vector<std::uint64_t> appended;
    std::uint64_t timestamp;
    bool result;
    std::uint64_t timestampAfter;
    std::vector<std::uint64_t> left;
  };
  // Stamps are not sorted, so the search has to go from the front. In the second case a binary
  // search for 120 would look at 90, then 96, and find nothing, although 130 is in second place.
  // Earlier stamps behind the start are kept, like 110 after 130. In the last case each step works
  // on what the previous one left: {150, 160} plus {155, 170}, asked for 158, starts at 160.
  const std::vector<std::vector<Step>> cases = {
      {{{100, 130, 110, 140}, 120, true, 130, {130, 110, 140}}},
      {{{100, 130, 90, 95, 96}, 120, true, 130, {130, 90, 95, 96}}},
      {{{100, 110, 90, 125}, 120, true, 125, {125}}},
      {{{100, 110, 110, 120}, 110, true, 110, {110, 110, 120}}},
      {{{100, 110, 90, 95}, 120, false, 120, {100, 110, 90, 95}}},
      {{{100, 110, 120}, 130, false, 130, {100, 110, 120}},
       {{125, 140}, 130, true, 140, {140}},
       {{135, 150, 160}, 145, true, 150, {150, 160}},
       {{155, 170}, 158, true, 160, {160, 155, 170}},
       {{}, 165, true, 170, {170}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    qvData<CoreDemodSample> node(true);
    node.growBy(1);
    // Taken once per case, as the steps append to and trim this one vector.
    auto& samples = node.lastChunk().samples;
    for (const Step& step : cases[i]) {
      for (std::uint64_t t : step.appended) {
        samples.push_back(test::sampleAt<CoreDemodSample>(t));
      }
      std::uint64_t timestamp = step.timestamp;
      EXPECT_EQ(node.dropSamplesBefore(timestamp), step.result) << i << " " << step.timestamp;
      EXPECT_EQ(timestamp, step.timestampAfter) << i << " " << step.timestamp;
      std::vector<std::uint64_t> left;
      for (const auto& sample : samples) {
        left.push_back(sample.timestamp);
      }
      EXPECT_EQ(left, step.left) << i << " " << step.timestamp;
    }
  }
}

TEST(QvNodeTest, SetLastTimestampStampsAllTimesOfTheNewestScopeShot) {
  qvData<CoreScopeWave> node(true);
  node.growBy(1);
  node.lastChunk().samples.resize(2);
  node.setLastTimestamp(1000);
  const CoreScopeWave& newest = node.lastChunk().samples.back();
  EXPECT_EQ(newest.timestamp, 1000U);
  EXPECT_EQ(newest.firstsampletimestamp, 1000U);
  EXPECT_EQ(newest.triggertimestamp, 1000U);
  EXPECT_EQ(node.lastChunk().samples.front().triggertimestamp, 0U);
  // The stamp goes to the newest sample and the node's continuous time; the chunk header keeps its
  // zero.
  EXPECT_EQ(node.lastChunkHeader()->changedtimestamp, 0U);
  EXPECT_EQ(node.continuousTime(), 1000U);
}

TEST(QvNodeTest, ByteArraySplitCopiesTheFirstChunkPerPairOfMarkers) {
  qvData<std::string> node(true);
  node.setTimeBase(1e-3);
  node.setPath("/dev1/bytes");
  node.growBy(2);
  node.chunks().front()->samples = {"a", "b"};
  node.chunks().front()->header->name = "first";
  node.chunks().back()->samples = {"c"};
  node.lastSample() = "b";

  // split appends, so the entry already in the list stays at index 0 and the pieces start at index
  // 1.
  std::vector<std::shared_ptr<QvNode>> out{std::make_shared<QvNodeNone>()};
  // Three markers make two pieces and a single marker makes one, so a marker left without a
  // partner still counts as a pair.
  node.split(out, std::vector<SplitMarker>(3), "dev1");
  ASSERT_EQ(out.size(), 3U);
  for (std::size_t i = 1; i < out.size(); ++i) {
    auto& piece = dynamic_cast<qvData<std::string>&>(*out[i]);
    EXPECT_TRUE(piece.isTimestamped());
    // A piece has the default time base and no path, though both were set on the source. The last
    // sample, the first chunk's samples and the header contents are carried over.
    EXPECT_EQ(piece.timeBase(), QvNode::kDefaultTimeBase);
    EXPECT_EQ(piece.path(), "");
    EXPECT_EQ(piece.lastSample(), "b");
    ASSERT_EQ(piece.chunkCount(), 1U);
    EXPECT_EQ(piece.lastChunk().samples, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(piece.lastChunkHeader()->name, "first");
    // The header is a separate object, so renaming a piece does not rename the source chunk.
    EXPECT_NE(piece.lastChunkHeader(), node.chunkHeader(0));
  }
  EXPECT_EQ(node.chunkCount(), 2U);

  out.clear();
  node.split(out, {}, "dev1");
  EXPECT_TRUE(out.empty());
  node.split(out, std::vector<SplitMarker>(1), "dev1");
  EXPECT_EQ(out.size(), 1U);

  qvData<std::string> bare(false);
  out.clear();
  EXPECT_EQ(messageOf<QVAPIException>(
                [&] { bare.split(out, std::vector<SplitMarker>(1), "dev1"); }),
            "No chunk available to split.");
  EXPECT_TRUE(out.empty());
  // Without markers there is nothing to copy, so the missing chunk raises no error.
  bare.split(out, {}, "dev1");
}

TEST(QvNodeTest, ByteArrayNodesIgnoreWindowedCopies) {
  qvData<std::string> source(false, std::string("x"));
  qvData<std::string> node(false);
  // The source does hold a value, so false and an empty node mean that the copy was declined, not
  // that there was nothing to copy.
  EXPECT_FALSE(node.makeDataChunk(&source, 0, 100, 1, true));
  EXPECT_FALSE(node.appendToDataChunk(source, 0, 100, 1, true));
  EXPECT_TRUE(node.empty());
}

}  // namespace
}  // namespace qvn
