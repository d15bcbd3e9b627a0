/*
 * Checks how a node's first chunk is cut into separate nodes at a list of markers. Each test
 * builds a source with nodeOf, lets split append its pieces to a vector the caller owns, and then
 * wraps the pieces in harnesses again to read them. The bodies run once for each value type whose
 * samples carry a timestamp.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "nodedata/chunk_test_fixture.hpp"
#include "nodedata/node_test_support.hpp"
#include "nodedata/split_marker.hpp"

// Splitting a node's first chunk at markers, for every value type with
// timestamps (byte arrays have a split of their own).

namespace qvn {
namespace {

using test::kTop;

using test::messageOf;

using Samples = std::vector<std::vector<std::string>>;


SplitMarker opens(std::uint64_t timestamp) { return {{{"dev1", timestamp}}, true, false}; }
SplitMarker ends(std::uint64_t timestamp) { return {{{"dev1", timestamp}}, false, false}; }

class ChunkSplitTest : public test::ChunkTest {
 protected:
  // `from` skips entries that were in the vector before the split, which are not of the type under
  // test.
  Samples piecesOf(const std::vector<std::shared_ptr<QvNode>>& out, std::size_t from = 0) const {
    Samples pieces;
    for (std::size_t i = from; i < out.size(); ++i) {
      auto piece = adopt(out[i]);
      EXPECT_EQ(piece->node().chunkCount(), 1U);
      pieces.push_back(piece->view().front().samples);
    }
    return pieces;
  }
};

TEST_P(ChunkSplitTest, SegmentsRunFromOpeningToEndingMarkers) {
  struct Case {
    std::vector<SplitMarker> markers;
    Samples pieces;
  };
  // Segments are half-open: opens(20), ends(40) gives 20 and 30. Without an opening a segment
  // starts at the first sample, and one left open runs to the last. A further ending reuses the
  // last opening, so ends(50) gives 20 to 40. An ending at 20 after one at 40 does not move back.
  // A segment without samples still gives an empty piece. Device names match exactly and the first
  // match wins, so dev1 gets 25, not 35 or dev10's 45.
  const Case cases[] = {
      {{opens(20), ends(40)}, {idsOf({20, 30})}},
      {{ends(35)}, {idsOf({10, 20, 30})}},
      {{opens(20), ends(40), opens(45)}, {idsOf({20, 30}), idsOf({50})}},
      {{opens(20), ends(40), ends(50)}, {idsOf({20, 30}), idsOf({20, 30, 40})}},
      {{ends(5)}, {{}}},
      {{opens(60)}, {{}}},
      {{ends(40), ends(20)}, {idsOf({10, 20, 30}), idsOf({10, 20, 30})}},
      {{opens(0)}, {idsOf({10, 20, 30, 40, 50})}},
      {{SplitMarker{{{"dev2", 35}}, false, false}}, {idsOf({10, 20, 30})}},
      {{SplitMarker{{{"dev10", 45}, {"dev1", 25}, {"dev1", 35}}, false, false}}, {idsOf({10, 20})}},
      {{SplitMarker{{}, false, false}}, {{}}},
  };
  for (const Case& c : cases) {
    // The sample of the second chunk must not reach a piece, which is why opens(60) gives an empty
    // one.
    auto node = nodeOf({{10, 20, 30, 40, 50}, {60}});
    std::vector<std::shared_ptr<QvNode>> out;
    node->node().split(out, c.markers, "dev1");
    EXPECT_EQ(piecesOf(out), c.pieces)
        << c.markers.size() << " markers, first at " << c.markers.front().timestampFor("dev1");
    EXPECT_EQ(samplesOf(*node), (Samples{idsOf({10, 20, 30, 40, 50}), idsOf({60})}));
  }

  // The counter wraps before 3, so order has to be judged across the wrap: an end at 1 keeps both
  // values near kTop and drops 3.
  auto wrapped = nodeOf({{kTop - 9, kTop - 4, 3}});
  std::vector<std::shared_ptr<QvNode>> out;
  wrapped->node().split(out, {ends(1)}, "dev1");
  EXPECT_EQ(piecesOf(out), Samples{idsOf({kTop - 9, kTop - 4})});
}

TEST_P(ChunkSplitTest, PiecesTakeTheSourcesTimeBaseLastSampleAndFirstChunkStatus) {
  auto node = nodeOf({{10, 20, 30}, {40}});
  node->node().setPath("/dev1/demods/0/sample");
  node->node().setTimeBase(1e-8);
  node->node().setMultiChunk(true);
  node->setLastSample(30);
  node->status(0).trigger = 6;
  node->status(0).dataloss = true;
  node->node().chunkHeader(0)->name = "first";
  node->node().chunkHeader(0)->flags = 0x39;

  // The placeholder shows that split appends, so the pieces start at index 1.
  std::vector<std::shared_ptr<QvNode>> out{std::make_shared<QvNodeNone>()};
  node->node().split(out, {ends(5), ends(25)}, "dev1");
  ASSERT_EQ(out.size(), 3U);
  EXPECT_EQ(piecesOf(out, 1), (Samples{{}, idsOf({10, 20})}));
  for (std::size_t i = 1; i < out.size(); ++i) {
    auto piece = adopt(out[i]);
    EXPECT_EQ(piece->node().path(), "");
    EXPECT_EQ(piece->node().timeBase(), 1e-8);
    EXPECT_TRUE(piece->node().isTimestamped());
    EXPECT_FALSE(piece->node().isMultiChunk());
    // The source's last sample is taken as it is, even for the empty piece and the one that ends
    // at 20.
    EXPECT_EQ(piece->lastSample(), "30");
    const auto chunk = piece->view().front();
    EXPECT_EQ(chunk.status.trigger, 6U);
    EXPECT_TRUE(chunk.status.dataloss);
    EXPECT_EQ(chunk.header->name, "");
    EXPECT_EQ(chunk.header->flags + chunk.header->status, 0U);
    EXPECT_NE(chunk.header, node->node().chunkHeader(0));
  }
}

TEST_P(ChunkSplitTest, UntimedNodesGiveTheWholeFirstChunkUnlessWithheld) {
  auto node = nodeOf({{30, 10, 20}}, {}, false);
  std::vector<std::shared_ptr<QvNode>> out;
  // Markers are not applied here: two of them still give one piece, in stored order.
  node->node().split(out, {opens(15), ends(25)}, "dev1");
  EXPECT_EQ(piecesOf(out), Samples{idsOf({30, 10, 20})});

  SplitMarker withheld = ends(25);
  withheld.suppressesUntimedCopy = true;
  out.clear();
  // The last marker decides. Withheld in front still gives the copy; withheld at the end adds
  // nothing, so the size stays 1 without another clear.
  node->node().split(out, {withheld, ends(25)}, "dev1");
  EXPECT_EQ(out.size(), 1U);
  node->node().split(out, {ends(25), withheld}, "dev1");
  EXPECT_EQ(out.size(), 1U);
}

TEST_P(ChunkSplitTest, NothingToSplitIsRefused) {
  std::vector<std::shared_ptr<QvNode>> out{std::make_shared<QvNodeNone>()};
  auto bare = nodeOf({});
  auto node = nodeOf({{10}});
  EXPECT_EQ(messageOf<QVAPIException>([&] { bare->node().split(out, {ends(5)}, "dev1"); }),
            "No chunk available to split.");
  EXPECT_EQ(messageOf<QVAPIException>([&] { node->node().split(out, {}, "dev1"); }),
            "No chunk available to split.");
  // Both refusals leave the vector with its one entry.
  EXPECT_EQ(out.size(), 1U);
}

QVN_CHUNK_TEST_FOR_TIMED_TYPES(ChunkSplitTest);

}  // namespace
}  // namespace qvn
