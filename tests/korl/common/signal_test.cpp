/*
 * Pins down how Signal keeps its samples, markers, per-channel marker masks and frame count
 * consistent. Samples and markers are interleaved by channel, and length counts frames, not
 * samples. The tests build signals through the different constructors, grow them with append,
 * expand placeholders, and check what copies and moves carry along.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "korl/common/signal.hpp"

namespace qvn::korl {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(SignalTest, Constructors) {
  // A signal made from a length alone only reserves room: length says 4 while no sample is stored
  // yet.
  const Signal empty(4);
  EXPECT_EQ(empty.channels, 1);
  EXPECT_EQ(empty.channelMarkerBits, Bytes({0}));
  EXPECT_EQ(empty.length, 4u);
  EXPECT_TRUE(empty.samples.empty());
  EXPECT_GE(empty.samples.capacity(), 4u);
  EXPECT_GE(empty.markers.capacity(), 4u);
  EXPECT_FALSE(empty.isPlaceholder);

  const Signal pairs({0.1, 0.2, 0.3, 0.4, 0.5, 0.6}, 2);
  EXPECT_EQ(pairs.length, 3u);
  EXPECT_EQ(pairs.markers, Bytes(6, 0));
  EXPECT_EQ(pairs.channelMarkerBits, Bytes({0, 0}));

  // Three samples on two channels make 3 / 2 = 1 complete frame; the odd sample stays stored but
  // is not counted.
  const Signal partial({1.0, 2.0, 3.0}, 2);
  EXPECT_EQ(partial.length, 1u);
  EXPECT_EQ(partial.samples.size(), 3u);

  // The number of masks sets the number of channels, so room is reserved for 5 * 3 = 15 samples.
  const Signal shaped(5, Bytes{1, 2, 0});
  EXPECT_EQ(shaped.channels, 3);
  EXPECT_EQ(shaped.length, 5u);
  EXPECT_TRUE(shaped.samples.empty());
  EXPECT_GE(shaped.samples.capacity(), 15u);

  const Signal marked({0.5, -0.5, 0.25, 0.0}, {1, 0, 3, 2}, {3, 2});
  EXPECT_EQ(marked.channels, 2);
  EXPECT_EQ(marked.length, 2u);
  EXPECT_EQ(marked.markers, Bytes({1, 0, 3, 2}));
  EXPECT_FALSE(marked.isPlaceholder);
}

TEST(SignalTest, ImpossibleShapesAreRefused) {
  EXPECT_THROW(Signal({1.0}, 0), std::invalid_argument);
  EXPECT_THROW(Signal(3, Bytes{}), std::invalid_argument);
  // One marker for two samples: the two vectors must have the same size.
  EXPECT_THROW(Signal({1.0, 2.0}, {0}, {0}), std::invalid_argument);
  EXPECT_THROW(Signal({}, {}, Bytes{}), std::invalid_argument);
}

TEST(SignalTest, AppendCountsCompleteFramesAndCollectsMarkerBits) {
  Signal signal(2, Bytes{0, 0});
  signal.append(0.5, 1);
  EXPECT_EQ(signal.length, 0u);
  EXPECT_EQ(signal.channelMarkerBits, Bytes({1, 0}));
  signal.append(0.5, 2);
  EXPECT_EQ(signal.length, 1u);
  EXPECT_EQ(signal.channelMarkerBits, Bytes({1, 2}));
  // The third sample falls on channel 0 again. Its marker is ORed into that channel's mask, 1 | 3
  // = 3, and length waits for channel 1 to complete the frame.
  signal.append(0.1, 3);
  EXPECT_EQ(signal.length, 1u);
  EXPECT_EQ(signal.channelMarkerBits, Bytes({3, 2}));
  EXPECT_EQ(signal.samples, std::vector<double>({0.5, 0.5, 0.1}));
  EXPECT_EQ(signal.markers, Bytes({1, 2, 3}));
}

TEST(SignalTest, PlaceholdersStoreNothingUntilExpanded) {
  Signal placeholder = Signal::placeholder(3, {1, 0});
  EXPECT_TRUE(placeholder.isPlaceholder);
  EXPECT_EQ(placeholder.channels, 2);
  EXPECT_EQ(placeholder.length, 3u);
  EXPECT_EQ(placeholder.samples.capacity(), 0u);

  const Signal copy = placeholder;
  EXPECT_TRUE(copy.isPlaceholder);
  EXPECT_EQ(copy.length, 3u);
  EXPECT_EQ(copy.channelMarkerBits, Bytes({1, 0}));

  // Expansion fills up to length * channels = 6 zeros and leaves the placeholder flag set, so a
  // second call finds nothing to add.
  placeholder.expandPlaceholder();
  EXPECT_EQ(placeholder.samples, std::vector<double>(6, 0.0));
  EXPECT_EQ(placeholder.markers, Bytes(6, 0));
  EXPECT_TRUE(placeholder.isPlaceholder);
  placeholder.expandPlaceholder();
  EXPECT_EQ(placeholder.samples.size(), 6u);

  // A longer length grows it later; more samples than frames stay.
  placeholder.length = 4;
  placeholder.expandPlaceholder();
  EXPECT_EQ(placeholder.samples.size(), 8u);
  placeholder.length = 1;
  placeholder.expandPlaceholder();
  EXPECT_EQ(placeholder.samples.size(), 8u);
  EXPECT_EQ(placeholder.markers.size(), 8u);
}

TEST(SignalTest, ExpandingLeavesOtherSignalsAlone) {
  // One sample against a length of 5 would leave room to fill, but without the placeholder flag
  // expansion does nothing.
  Signal signal(5, Bytes{0, 0});
  signal.append(0.25, 0);
  signal.expandPlaceholder();
  EXPECT_EQ(signal.samples.size(), 1u);
  EXPECT_EQ(signal.markers.size(), 1u);
}

TEST(SignalTest, MovingTakesTheVectors) {
  Signal source({0.1, 0.2, 0.3, 0.4}, 2);
  // Set by hand to show that the flag moves along with the vectors.
  source.isPlaceholder = true;
  const Signal moved(std::move(source));
  EXPECT_EQ(moved.samples.size(), 4u);
  EXPECT_EQ(moved.channels, 2);
  EXPECT_EQ(moved.length, 2u);
  EXPECT_TRUE(moved.isPlaceholder);
  EXPECT_TRUE(source.samples.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(source.markers.empty());
  EXPECT_TRUE(source.channelMarkerBits.empty());
}

}  // namespace
}  // namespace qvn::korl
