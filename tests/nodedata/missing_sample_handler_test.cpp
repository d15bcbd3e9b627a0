/*
 * Checks how MissingSampleHandler judges the time steps between samples across successive polls.
 * It keeps one ChunkStatus per path, and the flags of each process call decide whether loss is
 * detected, thrown as ApiSampleLossException or marked for filling. Because the handler remembers
 * earlier polls, the order of calls within a test is part of its meaning. Demodulator samples,
 * plain vectors, demodulator vector blocks and events are treated differently, and each has its
 * own tests.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "nodedata/event_builder.hpp"
#include "nodedata/missing_sample_handler.hpp"
#include "nodedata/node_test_support.hpp"
#include "nodedata/poll_flags.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using detail::MissingSampleHandler;
using namespace pollflags;

const std::string kPath = "/dev8/demods/0/sample";
const std::string kFillWarning =
    "'fill' poll flag for potentially missing sample data ignored: the feature is not supported "
    "for this device";

NodeDataHolder<CoreDemodSample> samplesAt(const std::vector<std::uint64_t>& timestamps,
                                          const std::string& path = kPath) {
  std::vector<CoreDemodSample> samples(timestamps.size());
  for (std::size_t i = 0; i < timestamps.size(); ++i) {
    samples[i].timestamp = timestamps[i];
  }
  return NodeDataHolder<CoreDemodSample>(path, samples);
}

// Runs one poll of the samples; the extended information of the
// sample-loss exception, or "" when there was none.
std::string poll(MissingSampleHandler& handler, const std::vector<std::uint64_t>& timestamps,
                 std::int32_t flags, const std::string& path = kPath) {
  NodeDataHolder<CoreDemodSample> data = samplesAt(timestamps, path);
  const std::string message =
      test::messageOf<ApiSampleLossException>([&] { handler.process(data, flags); });
  const std::string::size_type info = message.find("Extended information: ");
  // The marker text is 22 characters long, so the result starts right after it. A message without
  // the marker is returned whole, which also covers the empty string for no exception.
  return info == std::string::npos ? message : message.substr(info + 22);
}

// The reference points at the handler's own entry for the path, not at the local holder, so it
// stays usable after the return and shows the changes of later polls.
const ChunkStatus& statusAfter(MissingSampleHandler& handler,
                               const std::vector<std::uint64_t>& timestamps, std::int32_t flags) {
  NodeDataHolder<CoreDemodSample> data = samplesAt(timestamps);
  return handler.process(data, flags);
}

TEST(MissingSampleHandlerTest, FirstPollJudgesNoJunction) {
  MissingSampleHandler handler;
  // Both steps are 100, which becomes mindelta. Nothing precedes 5000, so the first sample has no
  // earlier one to be measured against.
  const ChunkStatus& status = statusAfter(handler, {5000, 5100, 5200}, DETECT);
  EXPECT_TRUE(status.detectSampleLoss);
  EXPECT_FALSE(status.throwOnSampleLoss);
  EXPECT_EQ(status.mindelta, 100U);
  EXPECT_FALSE(status.dataloss || status.blockloss || status.deviationPending);
  EXPECT_EQ(status.continuousTime, 0U) << "detection leaves continuousTime alone";
}

TEST(MissingSampleHandlerTest, AGapSpanningTwoPollsThrowsInThePollThatConfirmsIt) {
  MissingSampleHandler handler;
  const std::string loss = "Sample loss in '" + kPath + "' detected.";
  // The steps are 100, 100 and 200. The long last step is only held as pending, because no further
  // sample shows yet whether the stream goes on at the old rate.
  EXPECT_EQ(poll(handler, {100, 200, 300, 500}, DETECT | THROW), "") << "a deviation alone";
  // The step from 500 to 600 is back at 100, which turns the pending deviation into a loss.
  EXPECT_EQ(poll(handler, {600, 700}, DETECT | THROW), loss) << "confirmed by the next step";
  EXPECT_EQ(poll(handler, {800, 900}, DETECT | THROW), "") << "the stream is whole again";
  // Here the 200 step and the 100 step that confirms it arrive in the same poll, so it throws at
  // once.
  EXPECT_EQ(poll(handler, {1000, 1200, 1300}, DETECT | THROW), loss) << "a new gap";
  EXPECT_EQ(poll(handler, {1400}, DETECT | THROW, "/dev8/demods/1/sample"), "")
      << "paths are judged apart";

  // All steps since 1300 are regular, so the flags seen here were set by an earlier poll and not
  // cleared.
  const ChunkStatus& status = statusAfter(handler, {1400, 1500}, DETECT);
  EXPECT_TRUE(status.dataloss && status.blockloss) << "the findings stay for later nodes";
}

TEST(MissingSampleHandlerTest, DetectionAloneFlagsTheLossWithoutThrowing) {
  MissingSampleHandler handler;
  EXPECT_EQ(poll(handler, {100, 200, 400, 500}, DETECT), "");
  const ChunkStatus& status = statusAfter(handler, {600}, DETECT);
  EXPECT_TRUE(status.dataloss);
  EXPECT_TRUE(status.blockloss);
  EXPECT_FALSE(status.throwOnSampleLoss);
}

TEST(MissingSampleHandlerTest, FillIsRefusedForDemodulatorSamplesOncePerPoll) {
  test::LogCapture log;
  MissingSampleHandler handler;
  NodeDataHolder<CoreDemodSample> data = samplesAt({100, 200, 400, 500});
  const ChunkStatus& status = handler.process(data, FILL | DETECT);
  EXPECT_FALSE(status.fillMissingSamples);
  EXPECT_EQ(data.data.size(), 4U) << "nothing is filled in";
  handler.process(data, FILL | DETECT);
  std::size_t warnings = 0;
  for (const std::string& message : log.messages()) {
    warnings += message == kFillWarning ? 1 : 0;
  }
  // The two process calls give two warnings, although each handled four samples.
  EXPECT_EQ(warnings, 2U);
}

TEST(MissingSampleHandlerTest, WithoutDetectionTheTimeFollowsTheSamples) {
  MissingSampleHandler handler;
  statusAfter(handler, {100, 200}, DETECT);
  // With detection off, continuousTime takes the last timestamp of the poll.
  EXPECT_EQ(statusAfter(handler, {10000, 20000}, 0).continuousTime, 20000U);
  // The detector still remembers 200, so the step to 300 is a regular 100. Had it followed the
  // poll in between, it would have compared 300 with 20000.
  const ChunkStatus& status = statusAfter(handler, {300, 400}, DETECT);
  EXPECT_FALSE(status.dataloss || status.deviationPending)
      << "the detector did not advance without detection";
  EXPECT_EQ(status.continuousTime, 20000U);
}

TEST(MissingSampleHandlerTest, VectorsGiveTheirTimeAndKeepFill) {
  test::LogCapture log;
  MissingSampleHandler handler;
  std::vector<CoreVectorData> vectors(2);
  vectors[0].timestamp = 10;
  vectors[1].timestamp = 20;
  NodeDataHolder<CoreVectorData> data("/dev8/x", vectors);
  const ChunkStatus& status = handler.process(data, FILL | DETECT);
  EXPECT_TRUE(status.fillMissingSamples);
  // The last vector's timestamp is taken even though DETECT is set, which differs from demodulator
  // samples.
  EXPECT_EQ(status.continuousTime, 20U);
  EXPECT_FALSE(log.contains("'fill' poll flag"));
}

WmbDemodulatorVectorData block(std::uint64_t start, std::uint64_t dt, std::size_t samples) {
  WmbDemodulatorVectorData record;
  // The record's own timestamp differs from the start in the properties, so a test can tell which
  // of the two was used.
  record.timestamp = 7;
  record.properties().timestamp = start;
  record.properties().dt = dt;
  record.data = std::make_shared<CoreVectorData::Buffer>(16 * samples);
  return record;
}

TEST(MissingSampleHandlerTest, DemodulatorVectorBlocks) {
  test::LogCapture log;
  MissingSampleHandler handler;
  // The deduced return type drops the reference, so each call yields a copy of the status that
  // later polls do not alter.
  const auto process = [&](std::vector<WmbDemodulatorVectorData> records, std::int32_t flags) {
    NodeDataHolder<WmbDemodulatorVectorData> data("/dev8/demods/0/wave", std::move(records));
    return handler.process(data, flags);
  };
  // A block ends at start plus samples times dt: 5000 + 100 * 10 = 6000, exactly where the second
  // begins, so there is no loss.
  ChunkStatus status = process({block(5000, 10, 100), block(6000, 10, 100)}, DETECT | FILL);
  EXPECT_FALSE(status.dataloss);
  EXPECT_FALSE(status.fillMissingSamples);
  EXPECT_TRUE(log.contains(kFillWarning));
  // The previous block ended at 7000, so a start at 7010 is one step late and counts as loss.
  status = process({block(7010, 10, 100)}, DETECT);
  EXPECT_TRUE(status.dataloss && status.blockloss);
  EXPECT_FALSE(status.ratechange);
  // This block starts on time at 7010 + 1000 = 8010; only dt changes, from 10 to 20.
  status = process({block(8010, 20, 10)}, DETECT);
  EXPECT_TRUE(status.ratechange);
  EXPECT_EQ(status.mindelta, 20U);
  status = process({block(9000, 20, 10)}, 0);
  EXPECT_EQ(status.continuousTime, 7U) << "the record's own timestamp";
}

TEST(MissingSampleHandlerTest, EventsOnlyTakeTheSettings) {
  MissingSampleHandler handler;
  test::EventBuilder event(QV_VALUE_TYPE_DOUBLE_DATA, "/DEV8/X");
  QvEventHolder data(*event);
  const ChunkStatus& status = handler.process(data, FILL | THROW);
  EXPECT_TRUE(status.fillMissingSamples);
  EXPECT_TRUE(status.throwOnSampleLoss);
  // THROW and FILL do not switch detection on; DETECT has to be given as well.
  EXPECT_FALSE(status.detectSampleLoss);
  EXPECT_EQ(status.continuousTime, 0U);
  EXPECT_EQ(&handler.process(data, 0), &status) << "one entry per path, kept in place";
}

}  // namespace
}  // namespace qvn
