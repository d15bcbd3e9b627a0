/*
 * Checks when a batch span processor exports, drops and gives up. Each test moves a recording
 * exporter into the processor and watches it through a log they share, since exports run on a
 * worker thread. The braced options are queue size, longest delay and batch size. A delay of one
 * hour rules the timer out, so only a full batch, a flush or a shutdown can cause an export.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "recording_exporter.hpp"
#include "tracing/batch_span_processor.hpp"
#include "tracing/tracer_provider.hpp"

namespace qvn::tracing {
namespace {

using namespace std::chrono_literals;
using test::RecordingExporter;

std::unique_ptr<SpanData> span(const std::string& name) {
  auto data = std::make_unique<SpanData>();
  data->name = name;
  return data;
}

TEST(BatchSpanProcessorTest, FullBatchesLeaveAtOnceTheRestOnFlush) {
  auto log = std::make_shared<RecordingExporter::Log>();
  BatchSpanProcessor processor(std::make_unique<RecordingExporter>(log), {100, 1h, 3});
  for (int i = 0; i < 7; ++i) {
    processor.onEnd(span(std::to_string(i)));
  }
  // Seven spans make two batches of 3 and leave one over, which stays queued until the flush.
  ASSERT_TRUE(log->waitForSpans(6));
  EXPECT_EQ(log->batchSizes(), (std::vector<std::size_t>{3, 3}));
  EXPECT_TRUE(processor.forceFlush(20s));
  EXPECT_EQ(log->batchSizes(), (std::vector<std::size_t>{3, 3, 1}));
  EXPECT_EQ(log->spans()[6].name, "6");
}

TEST(BatchSpanProcessorTest, ASpanWaitsAtMostTheDelay) {
  auto log = std::make_shared<RecordingExporter::Log>();
  BatchSpanProcessor waiting(std::make_unique<RecordingExporter>(log), {100, 1h, 50});
  waiting.onEnd(span("held"));
  auto quickLog = std::make_shared<RecordingExporter::Log>();
  BatchSpanProcessor quick(std::make_unique<RecordingExporter>(quickLog), {100, 20ms, 50});
  quick.onEnd(span("sent"));
  EXPECT_TRUE(quickLog->waitForSpans(1));
  // Neither processor has a full batch of 50, so only the 20 ms delay can have sent a span.
  EXPECT_EQ(log->spanCount(), 0u);
}

TEST(BatchSpanProcessorTest, FullQueueDropsAndCountsWithoutWaitingForTheExporter) {
  auto log = std::make_shared<RecordingExporter::Log>();
  // Blocks exports until release(), so that the queue fills up.
  log->hold();
  BatchSpanProcessor processor(std::make_unique<RecordingExporter>(log), {4, 1h, 2});
  processor.onEnd(span("a"));
  processor.onEnd(span("b"));
  // The worker now holds a and b in an export that does not return.
  for (int i = 0; i < 10; ++i) {
    processor.onEnd(span("c"));
  }
  // Of 12 spans, 2 can be in the export and 4 in the queue, so at least 6 are dropped. More are
  // dropped if a and b still take up queue places.
  EXPECT_GE(processor.droppedSpans(), 6u);
  EXPECT_FALSE(processor.forceFlush(20ms));
  log->release();
  EXPECT_TRUE(processor.forceFlush(20s));
  // Each span is either exported or counted as dropped.
  EXPECT_EQ(log->spanCount() + processor.droppedSpans(), 12u);
}

TEST(BatchSpanProcessorTest, ShutdownExportsWhatIsQueuedThenDrops) {
  auto log = std::make_shared<RecordingExporter::Log>();
  auto processor =
      std::make_unique<BatchSpanProcessor>(std::make_unique<RecordingExporter>(log), BatchSpanProcessorOptions{});
  processor->onEnd(span("a"));
  processor->onEnd(span("b"));
  EXPECT_TRUE(processor->shutdown(20s));
  EXPECT_EQ(log->spanCount(), 2u);
  EXPECT_TRUE(log->shutDown);
  processor->onEnd(span("late"));
  EXPECT_EQ(processor->droppedSpans(), 1u);
  EXPECT_FALSE(processor->forceFlush(1s));
  // Destroying the processor after a shutdown must not export anything again.
  processor.reset();
  EXPECT_EQ(log->spanCount(), 2u);
}

TEST(BatchSpanProcessorTest, ShutdownGivesUpOnAStuckExportWithoutHanging) {
  auto log = std::make_shared<RecordingExporter::Log>();
  log->hold();
  {
    BatchSpanProcessor processor(std::make_unique<RecordingExporter>(log), {10, 0ms, 1});
    processor.onEnd(span("stuck"));
    // The export is still held, so shutdown runs out of time, and the destructor at the end of
    // this block must return as well.
    EXPECT_FALSE(processor.shutdown(50ms));
  }
  // The detached worker finishes once the export returns.
  log->release();
  EXPECT_TRUE(log->waitForSpans(1));
}

}  // namespace
}  // namespace qvn::tracing
